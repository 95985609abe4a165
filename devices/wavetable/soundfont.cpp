/*
 * Turns the bytes of a SoundFont 2 file (RIFF form sfbk) into a SoundFont, turns a SoundFont back
 * into bytes, and cuts small patches out of one for a melodic program or a drum key. Reading goes
 * through INFO, sdta and pdta in that order, as sample headers are checked against points already
 * loaded. Extract then relies on the indices checked there: it copies the zones wanted, follows
 * them to their instruments and samples, and renumbers these as it meets them. Writing adds back
 * the terminal records that reading leaves out. A patch's size comes from the same path, run
 * without copying points.
 */
#include "devices/wavetable/soundfont.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace skq::sf2 {

namespace {

// Record sizes as they lie in the file, used as strides into the raw chunk bodies. A preset is a
// 20-byte name, three 16-bit and three 32-bit fields: 20 + 6 + 12 = 38.
constexpr uint32_t ChunkHeaderBytes = 8;
constexpr uint32_t PresetBytes = 38;
constexpr uint32_t BagBytes = 4;
constexpr uint32_t ModBytes = 10;
constexpr uint32_t GenBytes = 4;
constexpr uint32_t InstBytes = 22;
constexpr uint32_t SampleBytes = 46;
// A name, a text chunk of INFO: the format allows 256 bytes.
constexpr uint32_t MaxTextBytes = 256;

// Neither le16 nor le32 tests its bounds: the caller must know that the bytes are there. Bytes 34
// 12 (hex) give 0x1234.
uint16_t le16(std::span<const uint8_t> b, size_t at) {
    return uint16_t(b[at] | b[at + 1] << 8);
}
uint32_t le32(std::span<const uint8_t> b, size_t at) {
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would not
    // fit after the shift by 24.
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}
// False too when fewer than four bytes are left, so a LIST with a body too short for its type is
// refused in read without a test of its own.
bool tagIs(std::span<const uint8_t> b, size_t at, const char* tag) {
    return at + 4 <= b.size() && std::memcmp(b.data() + at, tag, 4) == 0;
}

// A view, not a copy: body points into the file's bytes, which must outlive it. Neither the header
// nor the pad byte is part of it.
struct Chunk {
    std::string tag;
    std::span<const uint8_t> body;
};

// The chunks of body one after the other (a pad byte after an odd size); nothing, with why,
// when a header or a size runs past body.
std::optional<std::vector<Chunk>> chunksOf(std::span<const uint8_t> body, const std::string& where,
                                           std::string& why) {
    std::vector<Chunk> out;
    size_t at = 0;
    while (at < body.size()) {
        if (body.size() - at < ChunkHeaderBytes) {
            why = where + " ends inside a chunk header";
            return std::nullopt;
        }
        const uint32_t size = le32(body, at + 4);
        // The header test above keeps this subtraction from going below zero.
        if (size > body.size() - at - ChunkHeaderBytes) {
            why = where + ": chunk \"" +
                  std::string(reinterpret_cast<const char*>(body.data() + at), 4) + "\" says " +
                  std::to_string(size) + " bytes, more than it holds";
            return std::nullopt;
        }
        out.push_back({std::string(reinterpret_cast<const char*>(body.data() + at), 4),
                       body.subspan(at + ChunkHeaderBytes, size)});
        // A 5-byte chunk moves at by 8 + 5 + 1 = 14. If the last chunk is odd and its pad byte is
        // absent, at ends one past body and the loop stops without an error.
        at += ChunkHeaderBytes + size + (size & 1);
    }
    return out;
}

// The records of a pdta chunk: a whole number of them, the terminal one included.
bool recordCount(const Chunk& c, uint32_t record_bytes, size_t& count, std::string& why) {
    // An empty chunk fails here as well, so count is at least 1, and callers can take count - 1 or
    // the last entry without a test.
    if (c.body.size() % record_bytes != 0 || c.body.size() < record_bytes) {
        why = "pdta: " + c.tag + " holds " + std::to_string(c.body.size()) +
              " bytes, not a whole number of " + std::to_string(record_bytes) + "-byte records";
        return false;
    }
    count = c.body.size() / record_bytes;
    return true;
}

Name nameAt(std::span<const uint8_t> b, size_t at) {
    Name n{};
    std::memcpy(n.data(), b.data() + at, n.size());
    return n;
}

// Indices that each record gives as its first (bag, generator or modulator), read at offset
// field of each record: they must not go down and the terminal's must lie within target's
// records (the last being a terminal that belongs to no one).
bool firstIndices(std::span<const uint8_t> records, size_t count, uint32_t record_bytes,
                  size_t field, size_t target_count, const std::string& what,
                  std::vector<uint16_t>& out, std::string& why) {
    out.resize(count);
    for (size_t i = 0; i < count; ++i) {
        out[i] = le16(records, i * record_bytes + field);
        // Equal neighbours are allowed: indices 0, 2, 2, 5 give the first record two entries, the
        // second none and the third three.
        if (i > 0 && out[i] < out[i - 1]) {
            why = "pdta: " + what + " indices go backwards at record " + std::to_string(i);
            return false;
        }
    }
    // As the indices never go down, testing the last one bounds them all. zonesOf reads its
    // records without further tests on the strength of this.
    if (out.back() >= target_count) {
        why = "pdta: " + what + " indices point past their records";
        return false;
    }
    return true;
}

struct Bags {
    // The first generator and first modulator of each bag. The terminal bag has an entry too, so
    // entry b + 1 is where bag b ends.
    std::vector<uint16_t> gen, mod;
};

// The zones of one header: bags [first, last), each with its generators and modulators.
std::vector<Zone> zonesOf(const Bags& bags, uint16_t first, uint16_t last,
                          std::span<const uint8_t> gens, std::span<const uint8_t> mods) {
    std::vector<Zone> zones;
    // last is at most the index of the terminal bag, so b + 1 is still an entry. With first 2 and
    // last 5, bags 2, 3 and 4 become the zones.
    for (size_t b = first; b < last; ++b) {
        Zone z;
        for (size_t g = bags.gen[b]; g < bags.gen[b + 1]; ++g)
            z.gens.push_back({le16(gens, g * GenBytes), le16(gens, g * GenBytes + 2)});
        for (size_t m = bags.mod[b]; m < bags.mod[b + 1]; ++m) {
            Modulator mod{};
            std::memcpy(mod.data(), mods.data() + m * ModBytes, ModBytes);
            z.mods.push_back(mod);
        }
        zones.push_back(std::move(z));
    }
    return zones;
}

bool readBags(const Chunk& bag, const Chunk& mod, const Chunk& gen, const std::string& what,
              Bags& out, std::string& why) {
    size_t nb = 0, nm = 0, ng = 0;
    if (!recordCount(bag, BagBytes, nb, why) || !recordCount(mod, ModBytes, nm, why) ||
        !recordCount(gen, GenBytes, ng, why))
        return false;
    // Each bag record holds both indices, the generator's at offset 0 and the modulator's at
    // offset 2. The gen and mod chunks are only counted here, to bound them.
    return firstIndices(bag.body, nb, BagBytes, 0, ng, what + " generator", out.gen, why) &&
           firstIndices(bag.body, nb, BagBytes, 2, nm, what + " modulator", out.mod, why);
}

// Needs f.smpl loaded. Samples are filled first, then instruments, then presets, so that each
// layer is checked against the finished one it refers to. On failure f stays partly filled, and
// read clears it.
bool readPdta(std::span<const uint8_t> body, SoundFont& f, std::string& why) {
    static constexpr std::array<const char*, 9> Order = {"phdr", "pbag", "pmod", "pgen", "inst",
                                                         "ibag", "imod", "igen", "shdr"};
    const auto chunks = chunksOf(body, "pdta", why);
    if (!chunks) return false;
    if (chunks->size() != Order.size()) {
        why = "pdta holds " + std::to_string(chunks->size()) + " chunks, not the nine";
        return false;
    }
    // With the order fixed, the chunks can be taken by position from here on.
    for (size_t i = 0; i < Order.size(); ++i)
        if ((*chunks)[i].tag != Order[i]) {
            why = "pdta: chunk " + std::to_string(i + 1) + " is not " + Order[i];
            return false;
        }
    const Chunk &phdr = (*chunks)[0], &inst = (*chunks)[4], &shdr = (*chunks)[8];

    size_t np = 0, ni = 0, ns = 0;
    Bags pbags, ibags;
    if (!recordCount(phdr, PresetBytes, np, why) || !recordCount(inst, InstBytes, ni, why) ||
        !recordCount(shdr, SampleBytes, ns, why) ||
        !readBags((*chunks)[1], (*chunks)[2], (*chunks)[3], "preset bag", pbags, why) ||
        !readBags((*chunks)[5], (*chunks)[6], (*chunks)[7], "instrument bag", ibags, why))
        return false;
    // The bag index comes after the 20-byte name in an inst record, and after name, program and
    // bank in a phdr record: hence offsets 20 and 24.
    std::vector<uint16_t> pfirst, ifirst;
    if (!firstIndices(phdr.body, np, PresetBytes, 24, pbags.gen.size(), "preset", pfirst, why) ||
        !firstIndices(inst.body, ni, InstBytes, 20, ibags.gen.size(), "instrument", ifirst, why))
        return false;

    const size_t points = f.smpl.size();
    // s + 1 < ns leaves out the terminal record, as the loops over instruments and presets do
    // below.
    for (size_t s = 0; s + 1 < ns; ++s) {
        const size_t at = s * SampleBytes;
        Sample x;
        x.name = nameAt(shdr.body, at);
        x.start = le32(shdr.body, at + 20);
        x.end = le32(shdr.body, at + 24);
        x.loop_start = le32(shdr.body, at + 28);
        x.loop_end = le32(shdr.body, at + 32);
        x.rate = le32(shdr.body, at + 36);
        x.pitch = shdr.body[at + 40];
        // The correction is a signed byte: 0xFE is -2.
        x.correction = int8_t(shdr.body[at + 41]);
        x.link = le16(shdr.body, at + 42);
        x.type = le16(shdr.body, at + 44);
        const std::string which = "shdr: sample " + std::to_string(s);
        // The points of a ROM sample are not in smpl, so its offsets would refer to nothing that
        // was loaded.
        if (x.type & SampleTypeRom) {
            why = which + " is in a ROM";
            return false;
        }
        // The sample itself must not be empty, but its loop may be, and may lie outside start to
        // end as long as it is within smpl. Extract::sample copies a span that covers both.
        if (x.start >= x.end || x.end > points || x.loop_start > x.loop_end ||
            x.loop_end > points) {
            why = which + " lies outside the " + std::to_string(points) + " sample points";
            return false;
        }
        // ns - 1 is the number of samples without the terminal. Type 1 is mono, whose link is not
        // used, so there any value passes.
        if (x.link >= ns - 1 && x.type != 1) {
            why = which + " is linked to a sample that does not exist";
            return false;
        }
        f.samples.push_back(x);
    }

    const std::span<const uint8_t> igen = (*chunks)[7].body, imod = (*chunks)[6].body;
    for (size_t i = 0; i + 1 < ni; ++i) {
        Instrument in;
        in.name = nameAt(inst.body, i * InstBytes);
        in.zones = zonesOf(ibags, ifirst[i], ifirst[i + 1], igen, imod);
        // A zone without a sample passes, as a global zone has none. The others now hold a valid
        // index, which Extract::sample uses without testing.
        for (const Zone& z : in.zones)
            if (auto s = z.gen(GenSampleId); s && *s >= f.samples.size()) {
                why = "igen: instrument " + std::to_string(i) + " plays sample " +
                      std::to_string(*s) + ", which does not exist";
                return false;
            }
        f.instruments.push_back(std::move(in));
    }

    const std::span<const uint8_t> pgen = (*chunks)[3].body, pmod = (*chunks)[2].body;
    for (size_t p = 0; p + 1 < np; ++p) {
        const size_t at = p * PresetBytes;
        Preset x;
        x.name = nameAt(phdr.body, at);
        x.program = le16(phdr.body, at + 20);
        x.bank = le16(phdr.body, at + 22);
        x.library = le32(phdr.body, at + 26);
        x.genre = le32(phdr.body, at + 30);
        x.morphology = le32(phdr.body, at + 34);
        x.zones = zonesOf(pbags, pfirst[p], pfirst[p + 1], pgen, pmod);
        // The same for presets: Extract::instrument indexes the instruments directly.
        for (const Zone& z : x.zones)
            if (auto i = z.gen(GenInstrument); i && *i >= f.instruments.size()) {
                why = "pgen: preset " + std::to_string(p) + " plays instrument " +
                      std::to_string(*i) + ", which does not exist";
                return false;
            }
        f.presets.push_back(std::move(x));
    }
    return true;
}

bool readInfo(std::span<const uint8_t> body, SoundFont& f, std::string& why) {
    const auto chunks = chunksOf(body, "INFO", why);
    if (!chunks) return false;
    bool version = false;
    // Chunks other than ifil and INAM are passed over, and so are lost when the font is written
    // again.
    for (const Chunk& c : *chunks) {
        if (c.tag == "ifil") {
            if (c.body.size() != 4) {
                why = "INFO: ifil is not 4 bytes";
                return false;
            }
            f.version_major = le16(c.body, 0);
            f.version_minor = le16(c.body, 2);
            version = true;
        } else if (c.tag == "INAM") {
            if (c.body.size() > MaxTextBytes) {
                why = "INFO: INAM is longer than 256 bytes";
                return false;
            }
            // The name ends at its first zero byte; without one, the whole body is taken.
            f.name.assign(c.body.begin(), std::find(c.body.begin(), c.body.end(), 0));
        }
    }
    if (!version || f.version_major != 2) {
        why = version ? "INFO: version " + std::to_string(f.version_major) + " is not 2"
                      : "INFO: no ifil";
        return false;
    }
    return true;
}

bool readSdta(std::span<const uint8_t> body, SoundFont& f, std::string& why) {
    const auto chunks = chunksOf(body, "sdta", why);
    if (!chunks) return false;
    std::span<const uint8_t> smpl, sm24;
    for (const Chunk& c : *chunks) {
        // Once a chunk has held bytes, a second one of its kind is refused.
        if (c.tag == "smpl" && smpl.empty())
            smpl = c.body;
        else if (c.tag == "sm24" && sm24.empty())
            sm24 = c.body;
        else {
            why = "sdta: chunk \"" + c.tag + "\" is neither smpl nor sm24";
            return false;
        }
    }
    if (smpl.size() % 2 != 0) {
        why = "sdta: smpl holds an odd number of bytes";
        return false;
    }
    f.smpl.resize(smpl.size() / 2);
    for (size_t i = 0; i < f.smpl.size(); ++i) f.smpl[i] = int16_t(le16(smpl, 2 * i));
    if (!sm24.empty()) {
        // Five points allow 5 bytes, or 6 where the chunk's size counts its pad byte; the sixth is
        // then dropped, so that sm24 matches smpl point for point.
        if (sm24.size() < f.smpl.size() || sm24.size() > f.smpl.size() + 1) {
            why = "sdta: sm24 does not hold a byte for each sample point";
            return false;
        }
        f.sm24.assign(sm24.begin(), sm24.begin() + ptrdiff_t(f.smpl.size()));
    }
    return true;
}

void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
void putTag(std::vector<uint8_t>& out, const char* tag) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(tag[i]));
}
void putName(std::vector<uint8_t>& out, const Name& n) {
    out.insert(out.end(), n.begin(), n.end());
}

// A chunk around the bytes that body writes, padded to an even length.
template <class Body>
void putChunk(std::vector<uint8_t>& out, const char* tag, Body body) {
    putTag(out, tag);
    // An offset and not a pointer, since body may make out reallocate.
    const size_t sizeAt = out.size();
    put32(out, 0);
    body();
    // The size leaves out the tag, the size field and this chunk's own pad. Chunks nested in body
    // are already complete, so their pads count: a body of 5 bytes says 5 and takes up 6.
    const auto size = uint32_t(out.size() - sizeAt - 4);
    for (int i = 0; i < 4; ++i) out[sizeAt + i] = uint8_t(size >> (8 * i));
    if (size & 1) out.push_back(0);
}

template <class Body>
void putList(std::vector<uint8_t>& out, const char* type, Body body) {
    putChunk(out, "LIST", [&] {
        putTag(out, type);
        body();
    });
}

// A zero-terminated text of even length.
void putText(std::vector<uint8_t>& out, const char* tag, const std::string& text) {
    putChunk(out, tag, [&] {
        out.insert(out.end(), text.begin(), text.end());
        out.push_back(0);
        // Chunks start at even offsets, so the parity of out is that of the text. "ab" and its
        // zero make 3 bytes and get a second zero; "abc" makes 4 and gets none. This zero counts
        // in the chunk's size.
        if (out.size() % 2) out.push_back(0);
    });
}

// The bag, modulator and generator chunks of a list of headers' zones.
template <class Header>
void putZones(std::vector<uint8_t>& out, const std::vector<Header>& headers, const char* bag,
              const char* mod, const char* gen) {
    putChunk(out, bag, [&] {
        // Running totals over all the headers, not per header. The loops below must walk the zones
        // in this same order, or the indices would point at other zones' records. Zones of 3 and 2
        // generators give 0 and 3, and the terminal bag 5.
        uint16_t g = 0, m = 0;
        for (const Header& h : headers)
            for (const Zone& z : h.zones) {
                put16(out, g);
                put16(out, m);
                g = uint16_t(g + z.gens.size());
                m = uint16_t(m + z.mods.size());
            }
        put16(out, g);
        put16(out, m);
    });
    putChunk(out, mod, [&] {
        for (const Header& h : headers)
            for (const Zone& z : h.zones)
                for (const Modulator& x : z.mods) out.insert(out.end(), x.begin(), x.end());
        // The terminal modulator. It is there even when no zone has one, as readPdta refuses a
        // chunk without records.
        out.insert(out.end(), ModBytes, 0);
    });
    putChunk(out, gen, [&] {
        for (const Header& h : headers)
            for (const Zone& z : h.zones)
                for (const Generator& x : z.gens) {
                    put16(out, x.oper);
                    put16(out, x.amount);
                }
        // The terminal generator: four zero bytes, operator and amount.
        put32(out, 0);
    });
}

template <class Header>
uint16_t bagCount(const std::vector<Header>& headers) {
    // The total is also the index of the terminal bag, which is where the last header's zones end.
    size_t n = 0;
    for (const Header& h : headers) n += h.zones.size();
    return uint16_t(n);
}

// Builds a patch: the headers of one preset, with only what it plays.
// Without copy_points no sample point is copied: the patch's smpl and sm24 stay empty and
// points() counts what they would hold.
class Extract {
  public:
    // from is held by reference and must outlive the Extract.
    explicit Extract(const SoundFont& from, bool copy_points = true)
        : from_(from), copyPoints_(copy_points) {
        out_.version_major = from.version_major;
        out_.version_minor = from.version_minor;
    }

    // The preset with its global zone and the zones that sound key (all when there is none);
    // whether one of them plays a sample.
    bool add(const Preset& p, std::optional<int> key) {
        bool plays = false;
        Preset x = p;
        x.zones.clear();
        for (size_t z = 0; z < p.zones.size(); ++z) {
            const Zone& zone = p.zones[z];
            const auto i = zone.gen(GenInstrument);
            if (!i) {
                // Only a first zone can be global; a later one without an instrument is dropped.
                // The global zone is kept without testing its key range.
                if (z == 0) x.zones.push_back(zone);  // the global zone
                continue;
            }
            if (key && !zone.soundsKey(*key)) continue;
            // The key is tested again on the instrument's own zones. For key 38, a preset zone
            // without a range is still dropped if its instrument has zones for 40 to 50 only.
            const auto to = instrument(*i, key);
            if (!to) continue;
            Zone copy = zone;
            // Every GenInstrument of the zone gets the new index, a repeated one included, so that
            // none keeps an index into the source font.
            for (Generator& g : copy.gens)
                if (g.oper == GenInstrument) g.amount = *to;
            x.zones.push_back(std::move(copy));
            plays = true;
        }
        // The patch is named after the first preset added. A name may fill its array with no zero
        // at the end, hence strnlen; and it is read before x is moved from.
        if (out_.presets.empty())
            out_.name = std::string(x.name.data(), strnlen(x.name.data(), x.name.size()));
        // The preset goes in even when nothing of it plays; the result tells the caller so.
        out_.presets.push_back(std::move(x));
        return plays;
    }

    uint64_t points() const { return points_; }

    // The SoundFont of the presets added, their samples' links within it.
    SoundFont finish() {
        // Links can be settled only now, since a linked sample may be added after the one that
        // names it. One whose partner is not in the patch is linked to sample 0, which exists, so
        // that readPdta accepts the patch.
        for (Sample& s : out_.samples) {
            if (s.type == 1) continue;  // mono: its link means nothing
            const auto linked = samples_.find(s.link);
            s.link = linked != samples_.end() ? linked->second : 0;
        }
        // This empties out_, so finish is called once, after the last add.
        return std::move(out_);
    }

  private:
    std::optional<uint16_t> instrument(uint16_t i, std::optional<int> key) {
        // Zones that share an instrument get one copy of it. The key is part of the lookup because
        // it decides which zones the copy holds; -1 stands for no key.
        const auto known = instruments_.find({i, key.value_or(-1)});
        if (known != instruments_.end()) return known->second;
        const Instrument& in = from_.instruments[i];
        Instrument x = in;
        x.zones.clear();
        bool plays = false;
        for (size_t z = 0; z < in.zones.size(); ++z) {
            const Zone& zone = in.zones[z];
            const auto s = zone.gen(GenSampleId);
            if (!s) {
                if (z == 0) x.zones.push_back(zone);
                continue;
            }
            if (key && !zone.soundsKey(*key)) continue;
            Zone copy = zone;
            for (Generator& g : copy.gens)
                if (g.oper == GenSampleId) g.amount = sample(*s);
            x.zones.push_back(std::move(copy));
            plays = true;
        }
        // sample() runs only for zones that are kept, so an instrument given up here has left
        // nothing in the patch.
        if (!plays) return std::nullopt;
        const auto index = uint16_t(out_.instruments.size());
        out_.instruments.push_back(std::move(x));
        instruments_[{i, key.value_or(-1)}] = index;
        return index;
    }

    // The sample's points (its loop too, wherever it lies) and the pad after them.
    uint16_t sample(uint16_t s) {
        // Each source sample is copied once, however many zones or kits play it.
        const auto known = samples_.find(s);
        if (known != samples_.end()) return known->second;
        const Sample& in = from_.samples[s];
        // With start 1000, end 1500 and a loop from 990 to 1400, points 990 to 1500 are taken. If
        // the patch was empty, start becomes 10, end 510 and the loop 0 to 410.
        const uint32_t first = std::min(in.start, in.loop_start);
        const uint32_t last = std::max(in.end, in.loop_end);
        const auto base = uint32_t(points_);
        // Counted whether or not points are copied, so the sample headers come out the same either
        // way.
        points_ += uint64_t(last - first) + SamplePadPoints;
        if (copyPoints_) {
            out_.smpl.insert(out_.smpl.end(), from_.smpl.begin() + first,
                             from_.smpl.begin() + last);
            out_.smpl.insert(out_.smpl.end(), SamplePadPoints, 0);
        }
        // The same span and pad as for smpl, which keeps one sm24 byte to each point.
        if (copyPoints_ && !from_.sm24.empty()) {
            out_.sm24.insert(out_.sm24.end(), from_.sm24.begin() + first,
                             from_.sm24.begin() + last);
            out_.sm24.insert(out_.sm24.end(), SamplePadPoints, 0);
        }
        Sample x = in;
        x.start = base + (in.start - first);
        x.end = base + (in.end - first);
        x.loop_start = base + (in.loop_start - first);
        x.loop_end = base + (in.loop_end - first);
        const auto index = uint16_t(out_.samples.size());
        out_.samples.push_back(x);
        samples_[s] = index;
        return index;
    }

    const SoundFont& from_;
    bool copyPoints_;
    uint64_t points_ = 0;  // the sample points of the patch, its pads among them
    SoundFont out_;
    // From an instrument's index in the source font, with the key, to its index in the patch.
    std::map<std::pair<uint16_t, int>, uint16_t> instruments_;
    // From a sample's index in the source font to its index in the patch.
    std::map<uint16_t, uint16_t> samples_;
};

const Preset* findPreset(const SoundFont& f, uint16_t bank, uint16_t program) {
    // When several presets share bank and program, the first in the file wins.
    for (const Preset& p : f.presets)
        if (p.bank == bank && p.program == program) return &p;
    return nullptr;
}

}  // namespace

// The first generator with this operator counts; a repeated one is not seen.
std::optional<uint16_t> Zone::gen(uint16_t oper) const {
    for (const Generator& g : gens)
        if (g.oper == oper) return g.amount;
    return std::nullopt;
}

bool Zone::soundsKey(int key) const {
    const auto range = gen(GenKeyRange);
    // The low byte is the lowest key and the high byte the highest, both included: 0x3C24 is keys
    // 36 to 60. A zone without a range sounds every key.
    return !range || (key >= (*range & 0xFF) && key <= (*range >> 8));
}

ReadResult read(std::span<const uint8_t> file) {
    ReadResult r;
    // What the bytes present already rule out is judged before the length, so a short file with a
    // wrong tag is not called cut short. One of ten bytes that begins with RIFF is.
    if (file.size() >= 4 && !tagIs(file, 0, "RIFF")) {
        r.error = "not a RIFF file";
        return r;
    }
    if (file.size() >= 12 && !tagIs(file, 8, "sfbk")) {
        r.error = "a RIFF file, but not of form sfbk";
        return r;
    }
    if (file.size() < 12) {
        r.verdict = Verdict::CutShort;
        r.error = "cut short in its RIFF header";
        return r;
    }
    // Added in 64 bits, as a size near the top of 32 bits would wrap. On a file cut short, bytes
    // still gives the length it should have.
    r.bytes = uint64_t(le32(file, 4)) + ChunkHeaderBytes;
    if (r.bytes > file.size()) {
        r.verdict = Verdict::CutShort;
        r.error = "cut short: " + std::to_string(file.size()) + " of its " +
                  std::to_string(r.bytes) + " bytes";
        return r;
    }
    // A size field below 4 would make the subtraction below wrap.
    if (r.bytes < 12) {
        r.error = "its RIFF chunk is shorter than its form type";
        return r;
    }
    // Bytes after the RIFF chunk are ignored.
    const auto lists = chunksOf(file.subspan(12, size_t(r.bytes - 12)), "sfbk", r.error);
    if (!lists) return r;
    static constexpr std::array<const char*, 3> Order = {"INFO", "sdta", "pdta"};
    if (lists->size() != Order.size()) {
        r.error = "sfbk holds " + std::to_string(lists->size()) + " chunks, not INFO, sdta, pdta";
        return r;
    }
    for (size_t i = 0; i < Order.size(); ++i) {
        const Chunk& c = (*lists)[i];
        if (c.tag != "LIST" || !tagIs(c.body, 0, Order[i])) {
            r.error = "sfbk: chunk " + std::to_string(i + 1) + " is not the LIST " + Order[i];
            return r;
        }
    }
    // The tag test above has shown that each body holds its four-byte list type, which is skipped
    // here.
    auto body = [&](size_t i) { return (*lists)[i].body.subspan(4); };
    SoundFont& f = r.font;
    if (!readInfo(body(0), f, r.error) || !readSdta(body(1), f, r.error) ||
        !readPdta(body(2), f, r.error)) {
        // The readers fill the font as they go, so a failure in a later one would leave the parts
        // read before it.
        r.font = {};
        return r;
    }
    r.verdict = Verdict::Whole;
    return r;
}

std::vector<uint8_t> write(const SoundFont& f) {
    std::vector<uint8_t> out;
    // Only an estimate, to save reallocations; out still grows when zones need more.
    out.reserve(1024 + 2 * f.smpl.size() + f.sm24.size() + PresetBytes * f.presets.size() +
                InstBytes * f.instruments.size() + SampleBytes * f.samples.size());
    putChunk(out, "RIFF", [&] {
        putTag(out, "sfbk");
        putList(out, "INFO", [&] {
            putChunk(out, "ifil", [&] {
                put16(out, f.version_major);
                put16(out, f.version_minor);
            });
            putText(out, "isng", "EMU8000");
            if (!f.name.empty()) putText(out, "INAM", f.name);
        });
        putList(out, "sdta", [&] {
            putChunk(out, "smpl", [&] {
                for (int16_t v : f.smpl) put16(out, uint16_t(v));
            });
            // Left out when there are no extra bits, which readSdta takes as an empty sm24.
            if (!f.sm24.empty())
                putChunk(out, "sm24", [&] { out.insert(out.end(), f.sm24.begin(), f.sm24.end()); });
        });
        // The nine chunks must come in the order that readPdta asks for.
        putList(out, "pdta", [&] {
            putChunk(out, "phdr", [&] {
                // The index of each preset's first bag, which holds only because putZones writes
                // the zones in the order of the presets.
                uint16_t bag = 0;
                for (const Preset& p : f.presets) {
                    putName(out, p.name);
                    put16(out, p.program);
                    put16(out, p.bank);
                    put16(out, bag);
                    put32(out, p.library);
                    put32(out, p.genre);
                    put32(out, p.morphology);
                    bag = uint16_t(bag + p.zones.size());
                }
                putName(out, Name{'E', 'O', 'P'});
                // The terminal record is 20 bytes of name, 4 of program and bank, 2 of bag index
                // and 12 more: 38. Its bag index closes the last preset.
                out.insert(out.end(), 4, 0);
                put16(out, bag);
                out.insert(out.end(), 12, 0);
            });
            putZones(out, f.presets, "pbag", "pmod", "pgen");
            putChunk(out, "inst", [&] {
                uint16_t bag = 0;
                for (const Instrument& in : f.instruments) {
                    putName(out, in.name);
                    put16(out, bag);
                    bag = uint16_t(bag + in.zones.size());
                }
                putName(out, Name{'E', 'O', 'I'});
                put16(out, bagCount(f.instruments));
            });
            putZones(out, f.instruments, "ibag", "imod", "igen");
            putChunk(out, "shdr", [&] {
                for (const Sample& s : f.samples) {
                    putName(out, s.name);
                    put32(out, s.start);
                    put32(out, s.end);
                    put32(out, s.loop_start);
                    put32(out, s.loop_end);
                    put32(out, s.rate);
                    out.push_back(s.pitch);
                    out.push_back(uint8_t(s.correction));
                    put16(out, s.link);
                    put16(out, s.type);
                }
                putName(out, Name{'E', 'O', 'S'});
                // The rest of the 46-byte terminal after its 20-byte name.
                out.insert(out.end(), SampleBytes - 20, 0);
            });
        });
    });
    return out;
}

namespace {

// Program n's preset added to x; whether it plays a sample.
bool addMelodic(Extract& x, const SoundFont& font, int program) {
    // Melodic programs are looked for in bank 0 only. No key is given, so all the zones that play
    // a sample are kept.
    const Preset* p = findPreset(font, 0, uint16_t(program));
    return p && x.add(*p, std::nullopt);
}

// Every drum kit's zones that sound key added to x; whether one plays a sample.
bool addPercussion(Extract& x, const SoundFont& font, int key) {
    bool plays = false;
    for (const Preset& p : font.presets)
        if (p.bank == PercussionBank) plays |= x.add(p, key);
    // One kit that sounds the key is enough; those that do not are in the patch as well, without
    // zones that play.
    return plays;
}

}  // namespace

std::optional<SoundFont> melodicPatch(const SoundFont& font, int program) {
    Extract x(font);
    if (!addMelodic(x, font, program)) return std::nullopt;
    return x.finish();
}

std::optional<SoundFont> percussionPatch(const SoundFont& font, int key) {
    Extract x(font);
    if (!addPercussion(x, font, key)) return std::nullopt;
    return x.finish();
}

uint64_t patchBytes(const SoundFont& font, int patch) {
    // Nothing of smpl is copied, so asking for a size costs little more than the records.
    Extract x(font, false);
    // Patches below 128 are melodic programs, and those from 128 up are drum keys: 166 is key 38.
    // A patch that plays nothing has size 0.
    if (!(patch < 128 ? addMelodic(x, font, patch) : addPercussion(x, font, patch - 128))) return 0;
    const uint64_t points = x.points();
    // The records as written, then the points that smpl (two bytes each) and sm24 (one byte
    // each, in a chunk of its own padded to an even length) would hold.
    uint64_t bytes = write(x.finish()).size() + 2 * points;
    // With 1001 points, smpl adds 2002 bytes, and sm24 adds its 8-byte header, 1001 bytes and a
    // pad: 1010. The header of smpl is already counted, since write puts that chunk out even when
    // empty.
    if (!font.sm24.empty()) bytes += 8 + points + (points & 1);
    return bytes;
}

}  // namespace skq::sf2
