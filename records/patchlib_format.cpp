/*
 * Walks a patch library file to its index, slices patches out of it, and builds such a file from a
 * Library. findPatchChunk steps over the text chunks to "krop"; read copies the index that follows
 * and notes which entries point outside the data, and patchBytes needs that result to cut out one
 * patch. write appends everything in file order and then goes back to fill in the lengths it could
 * not know at the start. Index offsets count from the index, so krop + 8 is added before one is
 * used on the file.
 */
#include "records/patchlib_format.h"

#include <cstring>

namespace skq::patchlib {

namespace {

// The caller must know that at + 4 lies within b, since the span's subscript is not checked here.
// Each byte is widened before its shift so that the top one stays unsigned.
uint32_t le32(std::span<const uint8_t> b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}

// The array of 5 takes a four-letter literal with its zero byte, and only the letters are
// compared. Data too short for a tag gives false.
bool tagAt(std::span<const uint8_t> b, size_t at, const char (&tag)[5]) {
    return at + 4 <= b.size() && std::memcmp(b.data() + at, tag, 4) == 0;
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

void putTag(std::vector<uint8_t>& out, const char (&tag)[5]) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(tag[i]));
}

// Overwrites four bytes that are already in out, for values known only after later bytes were
// appended.
void set32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = uint8_t(v >> (8 * i));
}

}  // namespace

std::optional<uint32_t> findPatchChunk(std::span<const uint8_t> head) {
    if (head.size() > HeadBytes) head = head.first(HeadBytes);
    if (!tagAt(head, 0, "RIFF") || !tagAt(head, 8, "krol")) return std::nullopt;
    uint64_t at = FirstChunkOffset;
    // Each step moves forward by at least the chunk header, so the walk ends within head.
    while (at + ChunkHeaderBytes <= head.size()) {
        if (tagAt(head, at, "krop")) return uint32_t(at);
        if (!tagAt(head, at, "ZSTR")) return std::nullopt;
        // For example, a text "Hi" is stored as 3 bytes, so a chunk at 16 leads to 16 + 8 + 3 =
        // 27. The sum is 64-bit so that a length near 0xFFFFFFFF cannot wrap back into head.
        at += ChunkHeaderBytes + uint64_t(le32(head, at + 4));
    }
    return std::nullopt;
}

// With data_len 100, poffset must be at least 4104 and the patch must end by 4196. An all-zero
// entry fails the first test.
bool entryInData(IndexEntry e, uint32_t data_len) {
    return e.poffset >= IndexBytes + RecordHeaderBytes &&
           uint64_t(e.poffset) + e.krodln <= uint64_t(IndexBytes) + data_len;
}

IndexEntry indexEntry(std::span<const uint8_t> index, int p) {
    const size_t at = size_t(p) * IndexEntryBytes;
    return {le32(index, at + 8), le32(index, at + 12)};
}

std::vector<uint8_t> write(const Library& lib) {
    std::vector<uint8_t> out;
    putTag(out, "RIFF");
    put32(out, 0);  // total length, set below
    putTag(out, "krol");
    put32(out, 0);
    for (const auto& text : lib.texts) {
        putTag(out, "ZSTR");
        put32(out, uint32_t(text.size() + 1));
        out.insert(out.end(), text.begin(), text.end());
        out.push_back(0);
    }
    const size_t krop = out.size();
    putTag(out, "krop");
    put32(out, 0);  // chunk length, set below
    const size_t index = out.size();
    out.resize(index + IndexBytes, 0);
    for (int p = 0; p < PatchCount; ++p) {
        if (!lib.patches[p]) continue;
        const auto& bytes = *lib.patches[p];
        const size_t entry = index + size_t(p) * IndexEntryBytes;
        std::memcpy(out.data() + entry, "kroi", 4);
        set32(out, entry + 4, 8);  // the two fields that follow
        // out ends where this record's header is about to go, so the first patch gets 4096 + 8 =
        // 4104.
        set32(out, entry + 8, uint32_t(out.size() + RecordHeaderBytes - index));
        set32(out, entry + 12, uint32_t(bytes.size()));
        putTag(out, "krod");
        put32(out, uint32_t(bytes.size()));
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    out.resize(out.size() + lib.padding, 0);
    set32(out, 4, uint32_t(out.size() - 8));
    set32(out, krop + 4, uint32_t(out.size() - index));
    return out;
}

ReadResult read(std::span<const uint8_t> file) {
    ReadResult r;
    const auto krop = findPatchChunk(file);
    if (!krop) {
        if (!tagAt(file, 0, "RIFF"))
            r.error = "it does not begin with \"RIFF\"";
        else if (!tagAt(file, 8, "krol"))
            r.error = "its form type is not \"krol\"";
        else
            r.error = "no \"krop\" chunk after the \"ZSTR\" chunks within the first 4096 bytes";
        return r;
    }
    r.krop = *krop;
    const uint64_t index = uint64_t(*krop) + ChunkHeaderBytes;
    if (index + IndexBytes > file.size()) {
        r.verdict = Verdict::CutShort;
        r.error = "the index of 4096 bytes is cut short";
        return r;
    }
    r.verdict = Verdict::Whole;
    // Taken from the file's size, not from the length stored in "krop".
    r.dataLength = uint32_t(file.size() - index - IndexBytes);
    const auto idx = file.subspan(size_t(index), IndexBytes);
    for (int p = 0; p < PatchCount; ++p) {
        r.index[p] = indexEntry(idx, p);
        // Only an entry with both fields zero counts as absent; a zero offset with a length is
        // listed as outside.
        const bool empty = r.index[p].poffset == 0 && r.index[p].krodln == 0;
        if (!empty && !entryInData(r.index[p], r.dataLength)) r.entriesOutside.push_back(p);
    }
    return r;
}

std::optional<std::span<const uint8_t>> patchBytes(std::span<const uint8_t> file,
                                                   const ReadResult& lib, int p) {
    // p is checked before it indexes the array. An absent patch is refused too, as its offset is
    // 0.
    if (!lib.whole() || p < 0 || p >= PatchCount || !entryInData(lib.index[p], lib.dataLength))
        return std::nullopt;
    const size_t at = size_t(lib.krop) + ChunkHeaderBytes + lib.index[p].poffset;
    return file.subspan(at, lib.index[p].krodln);
}

}  // namespace skq::patchlib
