// Patch libraries: finding a device's library file along the search path, checking it, keeping
// its index (and its patch data, when short enough) in memory, and handing patches to the
// driver, from memory in one call or from disk in blocks of the driver's choosing.
//
// Both ways hand the driver exactly the patch's krodln bytes. On disk each record starts with an
// 8-byte header, which the read steps over, so that every block handed over starts at its own
// first byte: that is the address the driver gives back through msApplFreeCB, and the only one
// that frees a block. Index entries whose record lies outside the patch data are never handed
// over.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "guest/talmo/talmo.h"
#include "records/midi.h"
#include "records/patchlib_format.h"

namespace skq {

using namespace talmo;

namespace {

using patchlib::IndexBytes;
using patchlib::IndexEntry;

constexpr int16_t MaxBlockRequest = 0x7FFF;  // the largest length GetPatchBlock takes

PatchLibEntry* findEntry(int16_t han) {
    if (han == 0) return nullptr;
    for (auto& e : statics().PatchLibs)
        if (e.han == han) return &e;
    return nullptr;
}

// Build a candidate name in fname. False, with fname empty, when it does not fit.
bool buildName(std::initializer_list<std::string_view> parts) {
    char* fname = statics().fname;
    size_t total = 0;
    for (auto part : parts) total += part.size();
    if (total >= FnameBytes) {
        fname[0] = 0;
        return false;
    }
    char* at = fname;
    for (auto part : parts) {
        std::memcpy(at, part.data(), part.size());
        at += part.size();
    }
    *at = 0;
    return true;
}

// tried collects the names tried, for the line that says a library was not found.
std::optional<DosStream> tryName(std::initializer_list<std::string_view> parts,
                                 std::string& tried) {
    if (!buildName(parts)) return std::nullopt;
    tried += (tried.empty() ? "" : ", ") + std::string(statics().fname);
    return DosStream::open(machine().files(), statics().fname);
}

// The name as given, then each PATH element up to the first empty one, then the root of the
// current drive. A candidate that does not fit fname is skipped.
std::optional<DosStream> findLibrary(std::string_view bnk, std::string& tried) {
    if (auto s = tryName({bnk}, tried)) return s;
    if (const auto path = machine().dosVariable("PATH")) {
        std::string_view rest = *path;
        for (;;) {
            const size_t semi = rest.find(';');
            const std::string_view element = rest.substr(0, semi);
            if (element.empty()) break;
            const std::string_view sep = element.back() == '\\' ? "" : "\\";
            if (auto s = tryName({element, sep, bnk}, tried)) return s;
            if (semi == std::string_view::npos) break;
            rest.remove_prefix(semi + 1);
        }
    }
    const char root[] = {char('A' + machine().files().currentDrive() - 1), ':', '\\'};
    return tryName({std::string_view(root, sizeof root), bnk}, tried);
}

// A refused library: the result is 0, and why is kept for the host to say (the programs end on
// the failure without a word of their own on standard output).
int16_t refuse(const std::string& why) {
    statics().refused = why;
    return 0;
}

IndexEntry indexEntry(const PatchLibEntry& e, int patch) {
    const FarPtr at = e.fpKROI + patch * int32_t(patchlib::IndexEntryBytes);
    return {machine().memory().read32(at + 8), machine().memory().read32(at + 12)};
}

FarPtr entryPoint(FarPtr ms, size_t field) {
    return machine().memory().readFar(ms + int32_t(field));
}

uint16_t preload(FarPtr ms, int16_t ch, uint16_t patch, FarPtr at, uint32_t len) {
    return uint16_t(
        machine().farCall(entryPoint(ms, offsetof(MIDIServices, msPreLoadPatch)),
                          {Arg::word(ch), Arg::word(patch), Arg::far(at), Arg::dword(len)}));
}

// Hand a disk-held patch over in blocks whose size the driver chooses. The file is never asked
// for more than is still due; a size of 0 or a read that delivers nothing ends the hand-over.
int16_t preloadFromDisk(PatchLibEntry& e, int16_t ch, uint16_t number, IndexEntry entry) {
    DosStream& file = *e.fp;
    // The record's header lies at the index entry's offset from the krop identifier.
    const uint32_t first = uint32_t(e.poffset) + entry.poffset + patchlib::RecordHeaderBytes;
    if (!file.seek(first)) return 0;
    uint32_t isdata = entry.krodln;  // patch bytes still due
    while (isdata > 0) {
        const uint16_t size = preload(e.ms, ch, number, {}, 0);
        if (size == 0) break;
        const auto asked = int16_t(std::min<uint16_t>(size, MaxBlockRequest));
        const FarPtr pptr = GetPatchBlock(asked);
        if (pptr.isNull()) {
            const FarPtr unload = entryPoint(e.ms, offsetof(MIDIServices, msUnloadPatch));
            return int16_t(machine().farCall(unload, {Arg::word(ch), Arg::word(number)}));
        }
        const auto want = uint16_t(std::min<uint32_t>(uint32_t(asked), isdata));
        const uint16_t count = readblock(file.handle(), pptr, want);
        if (count == 0) {
            FreePatchBlock(pptr);
            break;
        }
        if (preload(e.ms, ch, number, pptr, count) == 0) FreePatchBlock(pptr);
        isdata -= count;
    }
    return 0;
}

}  // namespace

const std::string& PatchBankRefusal() {
    return statics().refused;
}

int16_t TALMOLoadPatchBank(int16_t han, FarPtr ms, FarPtr bnk) {
    PatchLibEntry* slot = nullptr;
    for (auto& e : statics().PatchLibs) {
        if (e.han == han) return 0;
        if (e.han == 0 && !slot) slot = &e;
    }
    if (!slot) return 0;

    const std::string name = machine().memory().readString(bnk, FnameBytes);
    std::string tried;
    auto file = findLibrary(name, tried);
    if (!file) return refuse(name + ": not found (tried " + tried + ")");
    const std::string found = statics().fname;

    const FarPtr block = AllocateBuffer(IndexBytes);
    if (block.isNull()) return refuse(found + ": no memory for its index");
    // The chunk walk looks only at the bytes that arrived, not at what the block held before.
    const uint16_t got = readblock(file->handle(), block, patchlib::HeadBytes);
    const auto krop = patchlib::findPatchChunk(machine().memory().bytes(block, got));
    const uint32_t index = krop ? *krop + patchlib::ChunkHeaderBytes : 0;
    if (!krop) {
        FreeBuffer(block);
        return refuse(found + ": not a patch library");
    }
    if (!file->seek(index) || readblock(file->handle(), block, IndexBytes) < IndexBytes) {
        FreeBuffer(block);
        return refuse(found + ": its index is cut short");
    }

    slot->han = han;
    slot->ms = ms;
    slot->poffset = int32_t(*krop);
    slot->fpKROI = block;
    machine().memory().writeFar(ms + int32_t(offsetof(MIDIServices, msApplFreeCB)),
                                OurFreeCBCallBackAddress());

    const uint32_t at = file->tell();
    const uint32_t end = machine().files().size(file->handle()).value_or(at);
    const uint32_t len = end > at ? end - at : 0;
    slot->datalen = len;
    if (len < patchlib::InMemoryLimit) {
        // When the data cannot be had the library keeps only its index; the file closes either way.
        const FarPtr data = AllocateBuffer(int32_t(len));
        if (data.isNull()) return -1;
        if (readblock(file->handle(), data, uint16_t(len)) < len)
            FreeBuffer(data);
        else
            slot->fpKROD = data;
        return -1;
    }
    slot->fp = std::make_unique<DosStream>(std::move(*file));
    return -1;
}

void TALMOFreePatchBank(int16_t han) {
    if (PatchLibEntry* e = findEntry(han)) {
        if (!e->fpKROI.isNull()) FreeBuffer(e->fpKROI);
        if (!e->fpKROD.isNull()) FreeBuffer(e->fpKROD);
        *e = {};  // closes the file
    }
    for (const auto& e : statics().PatchLibs)
        if (e.han != 0) return;
    if (statics().FreeMax > 0) releasePatchBlocks();
}

uint16_t readblock(uint16_t handle, FarPtr dest, uint16_t count) {
    DosFiles& files = machine().files();
    const uint32_t room = 0x10000u - dest.off;  // bytes to the end of dest's segment
    if (count <= room) return files.read(handle, dest, count).value_or(0);
    const auto first = uint16_t(room);
    const uint16_t got = files.read(handle, dest, first).value_or(0);
    if (got < first) return got;
    const FarPtr next(uint16_t(dest.seg + 0x1000), 0);
    return uint16_t(got + files.read(handle, next, uint16_t(count - first)).value_or(0));
}

int16_t cmpstr(FarPtr a, FarPtr b, uint16_t count) {
    const Memory& mem = machine().memory();
    for (int32_t i = 0; i < count; ++i) {
        const uint8_t x = mem.read8(a + i);
        const uint8_t y = mem.read8(b + i);
        if (x != y) return int8_t(uint8_t(x - y));
    }
    return 0;
}

FarPtr GetPatch(int16_t han, int16_t patch) {
    if (patch < 0 || patch >= patchlib::PatchCount) return {};
    const PatchLibEntry* e = findEntry(han);
    if (!e || e->fpKROD.isNull()) return {};
    const IndexEntry entry = indexEntry(*e, patch);
    if (!patchlib::entryInData(entry, e->datalen)) return {};
    return e->fpKROD + int32_t(entry.poffset - IndexBytes);
}

int32_t GetPatchLength(int16_t han, int16_t patch) {
    if (patch < 0 || patch >= patchlib::PatchCount) return 0;
    const PatchLibEntry* e = findEntry(han);
    if (!e) return 0;
    return int32_t(indexEntry(*e, patch).krodln);
}

int16_t TALMOPreLoadPatch(int16_t han, int16_t patch, int16_t ch) {
    if (ch == midi::PercussionChannel) patch = int16_t(patch | patchlib::FirstPercussionPatch);
    PatchLibEntry* e = findEntry(han);
    if (!e) return 0;
    const auto number = uint16_t(patch & 0x7F);
    if (!e->fpKROD.isNull()) {
        const FarPtr at = GetPatch(han, patch);
        if (at.isNull()) return 0;
        return int16_t(preload(e->ms, ch, number, at, uint32_t(GetPatchLength(han, patch))));
    }
    if (!e->fp || patch < 0 || patch >= patchlib::PatchCount) return 0;
    const IndexEntry entry = indexEntry(*e, patch);
    if (entry.krodln == 0 || !patchlib::entryInData(entry, e->datalen)) return 0;
    return preloadFromDisk(*e, ch, number, entry);
}

}  // namespace skq
