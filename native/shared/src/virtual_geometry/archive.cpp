// The "ALVG" archive, little-endian: a 32-byte header (magic, version, cluster count, page count,
// root-range count, page stride, page-data offset u64), the clusters (6 u32 record words then the
// 128-byte GPU entry), the pages (digest, offset u64, size u32, 0 u32), the root ranges (source,
// first, end) and the page data.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/stop.hpp"

#include "engine/virtual_geometry/cook.hpp"

namespace alder {

namespace {

constexpr uint64_t kHeaderBytes = 32;
// Six u32 record words and the 128-byte entry make 152 bytes per cluster.
constexpr uint64_t kClusterBytes = 24 + sizeof(GpuVirtualClusterEntry);
// A 32-byte digest, the u64 offset, the u32 size and a zero word that pads the record to 48 bytes.
constexpr uint64_t kPageBytes = 48;
constexpr uint64_t kRootBytes = 12;
constexpr uint32_t kMaxLevels = 64;

// Shifting fixes the byte order whatever the host uses: 0x01020304 is written as 04 03 02 01.
void put32(std::vector<uint8_t>& b, uint32_t v) {
    for (int k = 0; k < 4; ++k) b.push_back(uint8_t(v >> (8 * k)));
}
void put64(std::vector<uint8_t>& b, uint64_t v) {
    put32(b, uint32_t(v));
    put32(b, uint32_t(v >> 32));
}
// Does no bounds check; parse_tables compares the buffer with the header and table sizes before it
// reads fields from them.
uint32_t get32(std::span<const uint8_t> b, uint64_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
uint64_t get64(std::span<const uint8_t> b, uint64_t at) { return get32(b, at) | uint64_t(get32(b, at + 4)) << 32; }

VirtualArchiveError invalid(std::string detail) { return {VirtualArchiveError::Kind::Invalid, std::move(detail)}; }

}  // namespace

// Writes the layout that parse_tables reads, so a change to either needs the same change in the
// other and a new version number. `entries` runs parallel to `clusters` and must be at least as
// long.
std::vector<uint8_t> virtual_archive_bytes(const VirtualCookedMesh& m) {
    const VirtualArchive& a = m.archive;
    std::vector<uint8_t> b;
    b.insert(b.end(), {'A', 'L', 'V', 'G'});
    put32(b, kVirtualArchiveVersion);
    put32(b, uint32_t(a.clusters.size()));
    put32(b, uint32_t(a.pages.size()));
    put32(b, uint32_t(a.roots.size()));
    put32(b, kVirtualCookPageBytes);
    // Page data follows the tables directly. Two clusters, one page and one root range give 32 +
    // 304 + 48 + 12 = 396.
    put64(b, kHeaderBytes + a.clusters.size() * kClusterBytes + a.pages.size() * kPageBytes + a.roots.size() * kRootBytes);
    for (size_t i = 0; i < a.clusters.size(); ++i) {
        const VirtualClusterRecord& c = a.clusters[i];
        for (uint32_t w : {c.source_mesh, c.page, c.parent_first, c.parent_count, c.child_first, c.child_count}) put32(b, w);
        // The entry is written as 32 words, floats as their bit patterns, which depends on its
        // being exactly 128 bytes.
        uint32_t words[32];
        std::memcpy(words, &m.entries[i], sizeof(words));
        for (uint32_t w : words) put32(b, w);
    }
    for (const VirtualPageRecord& p : a.pages) {
        b.insert(b.end(), p.sha256.begin(), p.sha256.end());
        // The offset counts from the start of the page data, not from the start of the archive.
        put64(b, p.offset);
        put32(b, p.size);
        put32(b, 0);
    }
    for (const auto& [source, r] : a.roots) {
        put32(b, source);
        put32(b, r.first);
        put32(b, r.end);
    }
    // Pages are written back to back in index order, so the offsets stored above hold when the
    // page data was laid out the same way, as virtual_cook_mesh does.
    for (uint32_t i = 0; i < a.pages.size(); ++i) {
        const auto bytes = a.page_bytes(i);
        if (bytes) b.insert(b.end(), bytes->begin(), bytes->end());
    }
    return b;
}

namespace {

// The header and tables in `b` (the archive's first bytes, at least up to the page data) of an
// archive of `total` bytes; the page data is left to the caller.
VgExpected<VirtualCookedMesh, VirtualArchiveError> parse_tables(std::span<const uint8_t> b, uint64_t total,
                                                                uint64_t& data_offset) {
    if (b.size() < kHeaderBytes) return invalid("truncated header (" + std::to_string(b.size()) + " bytes)");
    if (std::memcmp(b.data(), "ALVG", 4) != 0) return invalid("bad magic");
    const uint32_t version = get32(b, 4);
    if (version != kVirtualArchiveVersion) return invalid("unsupported version " + std::to_string(version));
    const uint64_t clusters = get32(b, 8), pages = get32(b, 12), roots = get32(b, 16), stride = get32(b, 20);
    const uint64_t data = get64(b, 24);
    // Counts are u32, so the table size cannot overflow 64 bits.
    const uint64_t tables = kHeaderBytes + clusters * kClusterBytes + pages * kPageBytes + roots * kRootBytes;
    // Compares with the archive's full size rather than with `b`, because
    // virtual_open_archive_file passes just the bytes before the page data.
    if (tables > total) return invalid("tables need " + std::to_string(tables) + " bytes, the archive has " + std::to_string(total));
    // A gap between the tables and the page data is accepted; an overlap is not.
    if (data < tables || data > total) return invalid("page data offset " + std::to_string(data) + " is out of range");
    // Reached when the header is consistent but the caller supplied too few bytes, which is an
    // error in the program and not in the archive.
    if (b.size() < tables) stop("the archive's tables were not read whole");
    // Zero pages need no test here: there is at least one cluster, and its page number then fails
    // the range check below.
    if (clusters == 0 || roots == 0) return invalid("no clusters or no roots");

    VirtualCookedMesh m;
    VirtualArchive& a = m.archive;
    uint64_t at = kHeaderBytes;
    a.clusters.resize(clusters);
    m.entries.resize(clusters);
    for (uint64_t i = 0; i < clusters; ++i, at += kClusterBytes) {
        VirtualClusterRecord& c = a.clusters[i];
        c = {get32(b, at), get32(b, at + 4), get32(b, at + 8), get32(b, at + 12), get32(b, at + 16), get32(b, at + 20)};
        uint32_t words[32];
        for (int k = 0; k < 32; ++k) words[k] = get32(b, at + 24 + 4 * uint64_t(k));
        std::memcpy(&m.entries[i], words, sizeof(words));
    }
    const uint64_t data_bytes = total - data;
    a.pages.resize(pages);
    for (uint64_t i = 0; i < pages; ++i, at += kPageBytes) {
        VirtualPageRecord& p = a.pages[i];
        std::copy(b.begin() + at, b.begin() + at + 32, p.sha256.begin());
        p.offset = get64(b, at + 32);
        p.size = get32(b, at + 40);
        // Subtracting instead of adding avoids overflow with a huge offset. With 100 bytes of
        // data, a page of 8 at offset 96 fails because 8 is more than the remaining 4.
        if (p.size > stride || p.offset > data_bytes || p.size > data_bytes - p.offset)
            return invalid("page " + std::to_string(i) + " lies outside the page data or its stride");
    }
    for (uint64_t i = 0; i < roots; ++i, at += kRootBytes) {
        const uint32_t source = get32(b, at), first = get32(b, at + 4), end = get32(b, at + 8);
        // Ranges are half-open and must hold at least one cluster.
        if (first >= end || end > clusters) return invalid("root range of source mesh " + std::to_string(source) + " is out of range");
        // emplace leaves an existing key alone and reports it, which exposes a repeated source
        // mesh.
        if (!a.roots.emplace(source, VirtualRootRange{first, end}).second)
            return invalid("source mesh " + std::to_string(source) + " has two root ranges");
        for (uint32_t r = first; r < end; ++r)
            if (a.clusters[r].parent_first != kVirtualNoParent) return invalid("root cluster " + std::to_string(r) + " has a parent");
    }

    const std::string c_ = "cluster ";
    // This pass checks each cluster's ranges on its own and has to finish before the link pass,
    // which uses parent and child numbers as indices without testing them again.
    for (uint64_t i = 0; i < clusters; ++i) {
        const VirtualClusterRecord& c = a.clusters[i];
        const GpuVirtualClusterEntry& e = m.entries[i];
        const std::string name = c_ + std::to_string(i);
        // The page number is stored in both the record and the GPU entry, and the two must agree.
        if (c.page >= pages || e.page_lod_counts[0] != c.page) return invalid(name + " names a page out of range");
        const uint32_t vertices = e.page_lod_counts[2], triangles = e.page_lod_counts[3];
        // Corners are one byte each, so a cluster can address at most 256 vertices.
        if (vertices == 0 || vertices > 256 || triangles == 0 || triangles > kVirtualClusterMaxTriangles)
            return invalid(name + " has " + std::to_string(vertices) + " vertices and " + std::to_string(triangles) + " triangles");
        if (e.payload[2] != kVirtualFloat32VertexBytes && e.payload[2] != kVirtualQuantisedVertexBytes)
            return invalid(name + " has vertex stride " + std::to_string(e.payload[2]));
        const uint64_t size = a.pages[c.page].size;
        // The sums are taken in 64 bits, so large u32 offsets cannot wrap back into the page. The
        // vertices start on a 4-byte boundary; the corners take three bytes per triangle and may
        // start anywhere.
        if (e.payload[0] % 4 != 0 || uint64_t(e.payload[0]) + uint64_t(vertices) * e.payload[2] > size ||
            uint64_t(e.payload[1]) + uint64_t(triangles) * 3 > size)
            return invalid(name + " has payload outside its page");
        if (e.relations[0] != c.parent_first || e.relations[1] != c.parent_count || e.relations[2] != c.child_first ||
            e.relations[3] != c.child_count)
            return invalid(name + " has relations that differ from its record");
        // Having no parent is written as the kVirtualNoParent marker together with a count of 0;
        // one without the other is rejected.
        if (c.parent_first != kVirtualNoParent ? (c.parent_count == 0 || uint64_t(c.parent_first) + c.parent_count > clusters)
                                               : c.parent_count != 0)
            return invalid(name + " has parents out of range");
        if (c.child_count != 0 && uint64_t(c.child_first) + c.child_count > clusters)
            return invalid(name + " has children out of range");
        if (e.page_lod_counts[1] >= kMaxLevels) return invalid(name + " is at level " + std::to_string(e.page_lod_counts[1]));
    }
    // Each link answered by a link back, and levels rising rootward (no cycles).
    for (uint64_t i = 0; i < clusters; ++i) {
        const VirtualClusterRecord& c = a.clusters[i];
        const std::string name = c_ + std::to_string(i);
        if (c.parent_first != kVirtualNoParent)
            for (uint32_t p = c.parent_first; p < c.parent_first + c.parent_count; ++p) {
                const VirtualClusterRecord& pr = a.clusters[p];
                // Children form one consecutive run, so membership is a range test and needs no
                // search.
                if (i < pr.child_first || i >= uint64_t(pr.child_first) + pr.child_count)
                    return invalid(name + " is not a child of its parent " + std::to_string(p));
                // Levels strictly rise towards the root and stay below kMaxLevels, so following
                // parents ends after at most 63 steps.
                if (m.entries[p].page_lod_counts[1] <= m.entries[i].page_lod_counts[1])
                    return invalid(name + " has a parent " + std::to_string(p) + " at no higher level (a cycle)");
            }
        // With a child count of 0 the loop does not run, whatever child_first holds.
        for (uint32_t k = c.child_first; k < c.child_first + c.child_count; ++k) {
            const VirtualClusterRecord& kr = a.clusters[k];
            if (kr.parent_first == kVirtualNoParent || i < kr.parent_first || i >= uint64_t(kr.parent_first) + kr.parent_count)
                return invalid(name + " is not a parent of its child " + std::to_string(k));
        }
    }
    data_offset = data;
    return m;
}

// pread may return fewer bytes than asked for, so this loops until the request is met. An
// interrupted call is repeated; an error or an early end of file gives false. The descriptor's own
// file position does not move.
bool read_exact(int fd, uint8_t* out, uint64_t size, uint64_t offset) {
    while (size > 0) {
        const ssize_t n = ::pread(fd, out, size, off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out += n, size -= uint64_t(n), offset += uint64_t(n);
    }
    return true;
}

}  // namespace

// Reads an archive held in memory. The page data is copied into a blob of its own, so the result
// does not depend on the lifetime of `b`.
VgExpected<VirtualCookedMesh, VirtualArchiveError> virtual_read_archive(std::span<const uint8_t> b) {
    uint64_t data = 0;
    auto m = parse_tables(b, b.size(), data);
    if (!m) return m;
    // The blob begins with the page data, so page offsets index it directly.
    m->archive.page_data_base = 0;
    m->archive.page_data = VirtualPageBlob(std::make_shared<const std::vector<uint8_t>>(b.begin() + data, b.end()));
    return m;
}

VgExpected<VirtualCookedMesh, VirtualArchiveError> virtual_read_archive_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return invalid("cannot open " + path + ": " + std::strerror(errno));
    // Made right after the open, so that the later error returns close the descriptor as well.
    const VirtualPageFile owner(fd, path);  // closes it
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return invalid(path + " is not a readable file");
    std::vector<uint8_t> bytes(uint64_t(st.st_size));
    if (!read_exact(fd, bytes.data(), bytes.size(), 0)) return invalid("cannot read " + path);
    return virtual_read_archive(bytes);
}

// Loads the tables and leaves the page data in the file. The mesh takes a share of the open file,
// so the descriptor lives at least as long as the mesh keeps its page data.
VgExpected<VirtualCookedMesh, VirtualArchiveError> virtual_open_archive_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return invalid("cannot open " + path + ": " + std::strerror(errno));
    auto file = std::make_shared<const VirtualPageFile>(fd, path);
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return invalid(path + " is not a readable file");
    const uint64_t total = uint64_t(st.st_size);
    // A file shorter than the header is read as far as it goes, and parse_tables then reports it
    // as truncated.
    std::vector<uint8_t> head(std::min<uint64_t>(total, kHeaderBytes));
    if (!read_exact(fd, head.data(), head.size(), 0)) return invalid("cannot read the header of " + path);
    // The tables end where the page data starts; the header names that offset, and it is checked
    // against the file's size before anything that large is read.
    uint64_t end = head.size() >= kHeaderBytes ? get64(head, 24) : head.size();
    // An offset outside the file, or one inside the header, falls back to the header bytes alone.
    // parse_tables refuses such an archive before it would need the tables, so the stop for
    // missing table bytes is not reached.
    if (end < head.size() || end > total) end = head.size();
    std::vector<uint8_t> tables(end);
    if (!read_exact(fd, tables.data(), end, 0)) return invalid("cannot read the tables of " + path);
    uint64_t data = 0;
    // Passing the file's size lets page ranges be checked against data that was not read.
    auto m = parse_tables(tables, total, data);
    if (!m) return m;
    // Page offsets count from the page data, so the base turns them into file positions.
    m->archive.page_data_base = data;
    m->archive.page_data = std::move(file);
    return m;
}

}  // namespace alder
