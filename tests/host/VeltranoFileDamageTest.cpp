// Damaged input for the native data file reader: truncation at every header byte and at every section
// boundary, wrong magic and version, unknown kinds, lengths past the end, counts that would need terabytes,
// flipped bits, out-of-range values. Each row must give an empty result, its reason and exactly one log line,
// and a replaced allocator checks that no allocation exceeds the input's size plus a constant. The same rows
// are the damaged part of the fuzz target's seed corpus (fuzz/corpus/VeltranoFileFuzz), which this test keeps
// in step with the table.
#include "Host/file/VeltranoFile.h"

#include "Host/core/LogCapture.h"
#include "Host/data/components/ImageInfoDataComponent.h"
#include "Host/data/components/TimestampDataComponent.h"
#include "Host/testing/TestPaths.h"
#include "VeltranoFileTestData.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <optional>

using namespace Veltrano;
using namespace Veltrano::VloTest;
using LoadError = VeltranoFile::LoadError;

// ---- a replaced allocator that records the largest single allocation while a test asks it to ----
namespace
{
    std::atomic<bool> g_watching{false};
    std::atomic<size_t> g_largest{0};

    void note(size_t size)
    {
        if (!g_watching.load(std::memory_order_relaxed))
            return;
        size_t seen = g_largest.load(std::memory_order_relaxed);
        while (size > seen && !g_largest.compare_exchange_weak(seen, size))
        {
        }
    }

    void* watchedAlloc(size_t size)
    {
        note(size);
        if (void* p = std::malloc(size ? size : 1))
            return p;
        throw std::bad_alloc();
    }

    void* watchedAlignedAlloc(size_t size, std::align_val_t align)
    {
        note(size);
        const size_t alignment = static_cast<size_t>(align);
        if (void* p = std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment + alignment))
            return p;
        throw std::bad_alloc();
    }
}

void* operator new(size_t size)
{
    return watchedAlloc(size);
}
void* operator new[](size_t size)
{
    return watchedAlloc(size);
}
void* operator new(size_t size, std::align_val_t align)
{
    return watchedAlignedAlloc(size, align);
}
void* operator new[](size_t size, std::align_val_t align)
{
    return watchedAlignedAlloc(size, align);
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, size_t) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept
{
    std::free(p);
}
void operator delete(void* p, size_t, std::align_val_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, size_t, std::align_val_t) noexcept
{
    std::free(p);
}
// The nothrow forms too: a runtime that keeps its own ones (ASan does) would otherwise pair its new with our free.
void* operator new(size_t size, const std::nothrow_t&) noexcept
{
    try
    {
        return watchedAlloc(size);
    }
    catch (...)
    {
        return nullptr;
    }
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept
{
    return operator new(size, tag);
}
void* operator new(size_t size, std::align_val_t align, const std::nothrow_t&) noexcept
{
    try
    {
        return watchedAlignedAlloc(size, align);
    }
    catch (...)
    {
        return nullptr;
    }
}
void* operator new[](size_t size, std::align_val_t align, const std::nothrow_t& tag) noexcept
{
    return operator new(size, align, tag);
}
void operator delete(void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept
{
    std::free(p);
}

namespace
{
    // What the reader may allocate beyond the input: its bookkeeping and the log line.
    constexpr size_t kAllocationSlack = 4096;

    struct LargestAllocation
    {
        LargestAllocation()
        {
            g_largest = 0;
            g_watching = true;
        }
        ~LargestAllocation() { g_watching = false; }
        size_t bytes() const { return g_largest.load(); }
    };

    std::vector<uint8_t> save(const std::vector<Data*>& items)
    {
        std::vector<uint8_t> bytes;
        EXPECT_TRUE(VeltranoFile(bytes).save(DataList(items)));
        return bytes;
    }

    // Small, well-formed files: one per kind and one holding all of them. They are also the valid seeds of the
    // fuzz corpus.
    std::vector<std::pair<std::string, std::vector<uint8_t>>> validFiles()
    {
        auto set = makeImageSet(PixelType::UByte, 1, 1);
        auto tracked = makeImageSet<TrackedSharedImageSet>(PixelType::Float, 3, 2);
        auto sequence = makeTrackingSequence(3);
        auto mesh = makeMesh(true, true);
        auto cloud = makePointCloud(4, 4, 4);
        // Version 2: a tracked set with properties, components and tracking, and a compressed one.
        auto rich = makeImageSet<TrackedSharedImageSet>(PixelType::UByte, 3, 1);
        rich->properties()->setParam("StreamMetaData", 1);
        rich->components().getOrCreate<ImageInfoDataComponent>().setDate("20261212");
        rich->components(1).add(std::make_unique<TimestampDataComponent>(3, 4));
        rich->addTracking(makeTrackingSequence(2));
        rich->setUseTimestamps(true);
        std::vector<uint8_t> compressed;
        VeltranoFile compressing(compressed);
        compressing.setCompression(true);
        EXPECT_TRUE(compressing.save({set.get()}));
        return {
            {"valid-v2-tracked-with-components", save({rich.get()})},
            {"valid-v2-compressed", compressed},
            {"valid-image-set", save({set.get()})},
            {"valid-tracked-image-set", save({tracked.get()})},
            {"valid-tracking-sequence", save({sequence.get()})},
            {"valid-mesh", save({mesh.get()})},
            {"valid-point-cloud", save({cloud.get()})},
            {"valid-all-kinds", save({set.get(), sequence.get(), mesh.get(), cloud.get()})},
            {"valid-empty-list", save({})},
        };
    }

    // The file that the damaged rows start from: an image set, a tracking sequence, a mesh and a point cloud.
    std::vector<uint8_t> baseFile()
    {
        for (auto& [name, bytes] : validFiles())
            if (name == "valid-all-kinds")
                return bytes;
        return {};
    }

    // Offset of the first field after a payload's name and matrix.
    size_t afterHead(const std::vector<uint8_t>& file, const Section& s)
    {
        return s.payload() + 4 + readLe<uint32_t>(file, s.payload()) + 128;
    }

    size_t afterString(const std::vector<uint8_t>& file, size_t at)
    {
        return at + 4 + readLe<uint32_t>(file, at);
    }

    struct DamageRow
    {
        std::string name;
        std::vector<uint8_t> bytes;
        LoadError reason;
        uint64_t offset; // where the reader must say the damage is
    };

    std::vector<DamageRow> damageRows()
    {
        const std::vector<uint8_t> base = baseFile();
        const std::vector<Section> secs = sections(base);
        std::vector<DamageRow> rows;
        auto cut = [&](size_t n) { return std::vector<uint8_t>(base.begin(), base.begin() + static_cast<long>(n)); };
        // Applies a change to the payload of section k and recomputes its CRC, so that the payload's own
        // checks are reached.
        auto patched = [&](size_t k, const std::function<void(std::vector<uint8_t>&)>& change)
        {
            std::vector<uint8_t> bytes = base;
            change(bytes);
            fixCrc(bytes, secs[k]);
            return bytes;
        };
        auto with32 = [&](size_t k, size_t at, uint32_t value)
        { return patched(k, [&](std::vector<uint8_t>& b) { writeLe(b, at, value); }); };

        // Every byte of the file header: each cut leaves a field incomplete.
        for (size_t n = 0; n < kFileHeaderSize; ++n)
            rows.push_back({"header-cut-at-" + std::to_string(n), cut(n), LoadError::Truncated,
                            n < 8    ? 0u
                            : n < 12 ? 8u
                                     : 12u});

        // Every section boundary: before the section, after its kind, after its length, before its CRC. Cut
        // after the length, the payload that the length announces is missing.
        for (size_t k = 0; k < secs.size(); ++k)
        {
            const Section& s = secs[k];
            const std::string at = "section-" + std::to_string(k);
            rows.push_back({at + "-cut-before-kind", cut(s.start), LoadError::Truncated, s.start});
            rows.push_back({at + "-cut-before-length", cut(s.start + 4), LoadError::Truncated, s.start + 4});
            rows.push_back({at + "-cut-before-payload", cut(s.payload()), LoadError::SizeExceedsInput, s.start + 4});
            rows.push_back({at + "-cut-inside-payload", cut(s.payload() + s.length / 2), LoadError::SizeExceedsInput,
                            s.start + 4});
            rows.push_back({at + "-cut-before-crc", cut(s.crc()), LoadError::Truncated, s.crc()});
            rows.push_back({at + "-cut-inside-crc", cut(s.crc() + 2), LoadError::Truncated, s.crc()});
        }

        {
            std::vector<uint8_t> b = base;
            b[1] = 'X';
            rows.push_back({"wrong-magic", b, LoadError::BadMagic, 0});
            const std::string text = "hello, this is no data file\n";
            rows.push_back(
                {"wrong-magic-text", std::vector<uint8_t>(text.begin(), text.end()), LoadError::BadMagic, 0});
            rows.push_back({"wrong-magic-short", std::vector<uint8_t>{0x89, 'V', 'X'}, LoadError::BadMagic, 0});
        }
        for (uint32_t version : {0u, 3u, 0xFFFFFFFFu})
        {
            std::vector<uint8_t> b = base;
            writeLe(b, 8, version);
            rows.push_back({"unknown-version-" + std::to_string(version), b, LoadError::UnknownVersion, 8});
        }
        for (auto [k, kind] : {std::pair<size_t, uint32_t>{0, 0}, {1, 6}, {3, 0x80000001u}})
        {
            std::vector<uint8_t> b = base;
            writeLe(b, secs[k].start, kind);
            rows.push_back({"unknown-kind-" + std::to_string(kind), b, LoadError::UnknownKind, secs[k].start});
        }
        {
            std::vector<uint8_t> b = base;
            writeLe<uint64_t>(b, secs[2].start + 4, base.size());
            rows.push_back({"length-past-the-end", b, LoadError::SizeExceedsInput, secs[2].start + 4});
            writeLe<uint64_t>(b, secs[2].start + 4, ~uint64_t{0});
            rows.push_back({"length-2^64-1", b, LoadError::SizeExceedsInput, secs[2].start + 4});
        }
        {
            std::vector<uint8_t> b = base;
            writeLe<uint32_t>(b, 12, 5);
            rows.push_back({"item-count-above-sections", b, LoadError::Truncated, base.size()});
        }
        for (size_t k = 0; k < secs.size(); ++k)
        {
            std::vector<uint8_t> b = base;
            b[secs[k].payload() + secs[k].length / 2] ^= 0x08;
            rows.push_back({"flipped-payload-bit-" + std::to_string(k), b, LoadError::CrcMismatch, secs[k].crc()});
        }
        {
            std::vector<uint8_t> b = base;
            b[secs[1].crc() + 3] ^= 0x80;
            rows.push_back({"flipped-crc-bit", b, LoadError::CrcMismatch, secs[1].crc()});
        }

        // Counts and sizes that would need terabytes, with good CRCs: the reader must refuse them before it
        // allocates anything.
        const size_t image = firstImageOffset(base, secs[0]);
        const size_t imageCount = image - 4;
        rows.push_back({"image-4-terabytes",
                        patched(0,
                                [&](std::vector<uint8_t>& b)
                                {
                                    writeLe<int32_t>(b, image + 16, 65536);
                                    writeLe<int32_t>(b, image + 20, 65536);
                                    writeLe<int32_t>(b, image + 24, 256);
                                    writeLe<int32_t>(b, image + 28, 4);
                                }),
                        LoadError::SizeExceedsInput, image + 16});
        rows.push_back({"image-size-overflows-64-bits",
                        patched(0,
                                [&](std::vector<uint8_t>& b)
                                {
                                    writeLe<uint32_t>(b, image + 12, 0x140A);
                                    for (size_t f = 16; f <= 28; f += 4)
                                        writeLe<int32_t>(b, image + f, 0x7FFFFFFF);
                                }),
                        LoadError::SizeExceedsInput, image + 16});
        rows.push_back(
            {"image-count-2^31-1", with32(0, imageCount, 0x7FFFFFFF), LoadError::SizeExceedsInput, imageCount});
        rows.push_back({"image-count-2^31", with32(0, imageCount, 0x80000000u), LoadError::InvalidValue, imageCount});
        rows.push_back({"name-length-4-gigabytes", with32(1, secs[1].payload(), 0xFFFFFFF0u),
                        LoadError::SizeExceedsInput, secs[1].payload()});
        {
            size_t at = afterHead(base, secs[1]);
            for (int i = 0; i < 3; ++i)
                at = afterString(base, at);
            at += 128;
            rows.push_back({"sample-count-2^31-1", with32(1, at, 0x7FFFFFFF), LoadError::SizeExceedsInput, at});
        }
        const size_t meshCounts = afterHead(base, secs[2]);
        rows.push_back(
            {"vertex-count-2^31-1", with32(2, meshCounts, 0x7FFFFFFF), LoadError::SizeExceedsInput, meshCounts});
        rows.push_back(
            {"face-count-2^31-1", with32(2, meshCounts + 4, 0x7FFFFFFF), LoadError::SizeExceedsInput, meshCounts});
        const size_t cloudCounts = afterHead(base, secs[3]);
        rows.push_back(
            {"point-count-2^31-1", with32(3, cloudCounts, 0x7FFFFFFF), LoadError::SizeExceedsInput, cloudCounts});
        rows.push_back(
            {"colour-count-2^31-1", with32(3, cloudCounts + 8, 0x7FFFFFFF), LoadError::SizeExceedsInput, cloudCounts});

        // Values outside their range, with good CRCs.
        const size_t setFields = imageCount - 8;
        rows.push_back({"set-modality-10", with32(0, setFields, 10), LoadError::InvalidValue, setFields});
        rows.push_back(
            {"set-flags-undefined-bit", with32(0, setFields + 4, 3), LoadError::InvalidValue, setFields + 4});
        rows.push_back({"pixel-type-unknown", with32(0, image + 12, 0x1407), LoadError::InvalidValue, image + 12});
        rows.push_back({"width-0", with32(0, image + 16, 0), LoadError::InvalidValue, image + 16});
        rows.push_back({"channels-negative", with32(0, image + 28, 0xFFFFFFFFu), LoadError::InvalidValue, image + 28});
        rows.push_back({"metric-flag-2", patched(0, [&](std::vector<uint8_t>& b) { b[image + 56] = 2; }),
                        LoadError::InvalidValue, image + 56});
        rows.push_back(
            {"image-modality-negative", with32(0, image + 8, 0xFFFFFFFFu), LoadError::InvalidValue, image + 8});
        {
            const uint32_t vertices = readLe<uint32_t>(base, meshCounts);
            const size_t firstFace = meshCounts + 12 + vertices * 24;
            rows.push_back(
                {"face-index-out-of-range", with32(2, firstFace + 4, vertices), LoadError::InvalidValue, firstFace});
            rows.push_back(
                {"mesh-flags-undefined-bit", with32(2, meshCounts + 8, 7), LoadError::InvalidValue, meshCounts + 8});
        }
        {
            // One byte more in the point cloud's payload than its layout uses.
            std::vector<uint8_t> b = base;
            const Section& s = secs[3];
            b.insert(b.begin() + static_cast<long>(s.crc()), uint8_t{0});
            Section grown = s;
            grown.length += 1;
            writeLe<uint64_t>(b, s.start + 4, grown.length);
            fixCrc(b, grown);
            rows.push_back({"payload-byte-left-over", b, LoadError::TrailingBytes, s.crc()});
        }
        return rows;
    }

    std::string expectedReason(LoadError reason)
    {
        return std::string(VeltranoFile::reasonText(reason));
    }
}

TEST(VeltranoFileDamage, EveryDamagedInputIsRejectedWithOneLineAndBoundedAllocation)
{
    const std::vector<DamageRow> rows = damageRows();
    for (const DamageRow& row : rows)
    {
        SCOPED_TRACE(row.name);
        LogCapture log;
        LoadError error = LoadError::None;
        std::optional<OwningDataList> result;
        size_t largest = 0;
        {
            LargestAllocation watch;
            result = VeltranoFile::load(ByteBufferView(row.bytes.data(), row.bytes.size()), -1, &error);
            largest = watch.bytes();
        }
        EXPECT_FALSE(result);
        EXPECT_EQ(row.reason, error) << VeltranoFile::reasonText(error);
        EXPECT_LE(largest, row.bytes.size() + kAllocationSlack);
        const auto records = log.records();
        ASSERT_EQ(1u, records.size());
        EXPECT_EQ(4, records[0].level);
        EXPECT_EQ("VeltranoFile", records[0].category);
        const std::string prefix = "Cannot load Veltrano data: " + expectedReason(row.reason) + " at offset " +
                                   std::to_string(row.offset) + " (";
        EXPECT_EQ(0u, records[0].message.rfind(prefix, 0)) << records[0].message;
    }
}

// Bytes after the last section: one byte, a short run, a fourth section that the item count leaves out, the whole
// file written a second time behind itself. They follow every item, so they cost none: before the fix the reader
// rejected the file as damaged and a recording lost all of its items to a byte appended after its end. Every item
// loads, one warning names the bytes, and the load counts as incomplete.
TEST(VeltranoFileDamage, BytesAfterTheLastSectionCostNoItem)
{
    const std::vector<uint8_t> base = baseFile();
    const auto secs = sections(base);
    struct Row
    {
        std::string name;
        std::vector<uint8_t> bytes;
        size_t items;
        size_t at; // where the bytes after the last section begin
    };
    std::vector<Row> rows;
    for (size_t extra : {size_t{1}, size_t{12}})
    {
        std::vector<uint8_t> b = base;
        b.insert(b.end(), extra, uint8_t{0x5A});
        rows.push_back({std::to_string(extra) + " bytes appended", b, 4, base.size()});
    }
    {
        std::vector<uint8_t> b = base;
        writeLe<uint32_t>(b, 12, 3);
        rows.push_back({"an item count below the sections", b, 3, secs[3].start});
    }
    {
        std::vector<uint8_t> b = base;
        b.insert(b.end(), base.begin(), base.end());
        rows.push_back({"a second copy appended", b, 4, base.size()});
    }
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        LogCapture log;
        LoadError error = LoadError::CannotRead;
        std::vector<std::string> incomplete;
        auto loaded = VeltranoFile::load(ByteBufferView(row.bytes.data(), row.bytes.size()), -1, &error, &incomplete);
        ASSERT_TRUE(loaded);
        EXPECT_EQ(LoadError::None, error);
        ASSERT_EQ(row.items, loaded->size());
        auto whole = VeltranoFile::load(ByteBufferView(base.data(), base.size()));
        for (size_t i = 0; i < row.items; ++i)
            expectSameItem(*(*whole)[i], *(*loaded)[i]);
        const auto records = log.recordsAtLeast(3);
        ASSERT_EQ(1u, records.size());
        EXPECT_EQ(3, records[0].level);
        EXPECT_NE(std::string::npos, records[0].message.find(" after its last section, at offset " +
                                                             std::to_string(row.at)))
            << records[0].message;
        EXPECT_EQ(1u, incomplete.size());
    }
}

// A single-item load still checks the whole input: damage in another section rejects it.
TEST(VeltranoFileDamage, SingleItemLoadChecksTheWholeInput)
{
    std::vector<uint8_t> b = baseFile();
    const auto secs = sections(b);
    b[secs[3].payload() + 1] ^= 0x01;
    LogCapture log;
    LoadError error = LoadError::None;
    EXPECT_FALSE(VeltranoFile::load(ByteBufferView(b.data(), b.size()), 0, &error));
    EXPECT_EQ(LoadError::CrcMismatch, error);
    EXPECT_EQ(1u, log.records().size());
}

// Loading well-formed files of every kind, large enough that a container growing by doubling or an in-memory
// element larger than its stored form would stand out, allocates no block larger than the input.
TEST(VeltranoFileDamage, WellFormedInputAllocatesNoMoreThanItsSize)
{
    auto set = std::make_unique<SharedImageSet>("large");
    set->add(makeImage(PixelType::Float, 256, 256, 1, 4, 1));
    auto sequence = makeTrackingSequence(5000);
    auto mesh = std::make_unique<Mesh>("large");
    for (int i = 0; i < 9000; ++i)
        mesh->addVertex(Eigen::Vector3d(i, i, i));
    for (int i = 0; i + 2 < 9000; ++i)
        mesh->addFace(Eigen::Vector3i(i, i + 1, i + 2));
    auto cloud = makePointCloud(9000, 0, 0);

    for (Data* item : {static_cast<Data*>(set.get()), static_cast<Data*>(sequence.get()),
                       static_cast<Data*>(mesh.get()), static_cast<Data*>(cloud.get())})
    {
        SCOPED_TRACE(typeid(*item).name());
        const std::vector<uint8_t> bytes = save({item});
        size_t largest = 0;
        std::optional<OwningDataList> loaded;
        {
            LargestAllocation watch;
            loaded = VeltranoFile::load(ByteBufferView(bytes.data(), bytes.size()));
            largest = watch.bytes();
        }
        ASSERT_TRUE(loaded);
        expectSameItem(*item, *(*loaded)[0]);
        EXPECT_LE(largest, bytes.size() + kAllocationSlack);
    }
}

// The fuzz target's seed corpus holds one small file per kind and every row of the damage table, byte for
// byte as this test builds them. Set VELTRANO_WRITE_FUZZ_CORPUS to the corpus directory to rewrite it after a
// change of the format or of the table.
TEST(VeltranoFileDamage, FuzzSeedCorpusMatchesTheTables)
{
    std::vector<std::pair<std::string, std::vector<uint8_t>>> seeds = validFiles();
    for (DamageRow& row : damageRows())
        seeds.emplace_back("damaged-" + row.name, std::move(row.bytes));

    if (const char* target = std::getenv("VELTRANO_WRITE_FUZZ_CORPUS"))
    {
        std::filesystem::create_directories(target);
        for (const auto& [name, bytes] : seeds)
        {
            std::ofstream out(std::filesystem::path(target) / (name + ".vlo"), std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
    }

    const std::filesystem::path corpus = Testing::sourcePath("fuzz/corpus/VeltranoFileFuzz");
    for (const auto& [name, bytes] : seeds)
    {
        SCOPED_TRACE(name);
        std::ifstream in(corpus / (name + ".vlo"), std::ios::binary);
        ASSERT_TRUE(in) << "missing seed; rewrite the corpus with VELTRANO_WRITE_FUZZ_CORPUS=" << corpus.string();
        const std::vector<uint8_t> stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(bytes, stored) << "stale seed; rewrite the corpus with VELTRANO_WRITE_FUZZ_CORPUS="
                                 << corpus.string();

        LogCapture log;
        const bool valid = name.rfind("valid-", 0) == 0;
        EXPECT_EQ(valid, VeltranoFile::load(ByteBufferView(stored.data(), stored.size())).has_value());
        EXPECT_EQ(valid ? 0u : 1u, log.records().size());
    }
}
