// Standard output as the stream of a sound file output ("-"): the audio takes standard output
// whole, and the text that the programs write to standard output goes to standard error instead.
#pragma once

namespace skq::files {

// Standard output set aside for the audio: its descriptor is kept for audioStandardOutput(), and
// descriptor 1 becomes standard error's file, so that every line written to standard output from
// now on reaches standard error. False, with errno set, when the descriptors cannot be moved;
// true at once when standard output is set aside already.
[[nodiscard]] bool setStandardOutputAsideForAudio();
// Descriptor 1 is standard output again (a run in process ends).
void restoreStandardOutput();
// Where a stream to standard output goes: the descriptor set aside, else standard output.
int audioStandardOutput();

}  // namespace skq::files
