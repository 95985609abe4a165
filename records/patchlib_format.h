// The patch library file: a RIFF file of form "krol". From offset 16 come zero or more "ZSTR"
// text chunks (identifier, 32-bit length, that many bytes, no pad byte), then the "krop" chunk:
// its identifier and length, a 4096-byte index of 256 entries, and the patch records, each
// an 8-byte header followed by the patch's bytes. Index offsets count from the index's first
// byte. All numbers are little-endian.
//
// The loader and mkpatchlib share the rules below, so that a file the tool accepts is one the
// loader accepts.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace skq::patchlib {

constexpr int PatchCount = 256;
// The index holds melodic program n at patch n and the percussion sound of key k at
// FirstPercussionPatch + k.
constexpr int FirstPercussionPatch = 128;
constexpr uint32_t IndexEntryBytes = 16;
constexpr uint32_t IndexBytes = PatchCount * IndexEntryBytes;  // 4096
constexpr uint32_t RecordHeaderBytes = 8;
constexpr uint32_t ChunkHeaderBytes = 8;
constexpr uint32_t FirstChunkOffset = 16;
// The "krop" identifier and length must lie within the file's first bytes, as many as these.
constexpr uint32_t HeadBytes = 4096;
// Patch data shorter than this is held in memory; longer data stays on disk.
constexpr uint32_t InMemoryLimit = 65535;

// The two fields of an index entry that are read (at offsets 8 and 12 of the entry).
struct IndexEntry {
    uint32_t poffset = 0;  // the patch's first byte, counted from the index's first byte
    uint32_t krodln = 0;   // the patch's length
};

// Walk the chunks of the file's first bytes (at most HeadBytes of them): "RIFF", form "krol",
// then "ZSTR" chunks until "krop". The offset of the "krop" identifier, or nothing when the
// walk meets anything else or leaves head before the identifier and its length.
std::optional<uint32_t> findPatchChunk(std::span<const uint8_t> head);

// Whether a record (the 8-byte header before poffset, then krodln bytes) lies inside patch data
// of data_len bytes that follows the index.
bool entryInData(IndexEntry entry, uint32_t data_len);

// Index entry p of a 4096-byte index.
IndexEntry indexEntry(std::span<const uint8_t> index, int p);

// ---- Writing ----

struct Library {
    std::vector<std::string> texts;  // one "ZSTR" chunk each, the text and a zero byte
    std::array<std::optional<std::vector<uint8_t>>, PatchCount> patches;  // absent: zero entry
    uint32_t padding = 0;  // zero bytes after the last record (patch data held by no patch)
};

// The whole file.
std::vector<uint8_t> write(const Library& lib);

// ---- Reading ----

enum class Verdict {
    Refused,   // not a patch library: header, form type or chunk walk
    CutShort,  // the index is not all there
    Whole,
};

struct ReadResult {
    Verdict verdict = Verdict::Refused;
    std::string error;        // why, when not whole
    uint32_t krop = 0;        // offset of the "krop" identifier
    uint32_t dataLength = 0;  // bytes after the index
    std::array<IndexEntry, PatchCount> index{};
    std::vector<int> entriesOutside;  // non-empty entries whose record is not in the data

    bool whole() const { return verdict == Verdict::Whole; }
    bool inMemory() const { return dataLength < InMemoryLimit; }
};

// Read a file as the loader does. Never reads outside file.
ReadResult read(std::span<const uint8_t> file);

// Patch p's bytes within file, or nothing when the entry lies outside the data.
std::optional<std::span<const uint8_t>> patchBytes(std::span<const uint8_t> file,
                                                   const ReadResult& lib, int p);

}  // namespace skq::patchlib
