// Internal to the VeltranoFile tests: builders of every data kind with awkward contents (NaN payloads, UTF-8
// names, negative flags), bit-exact comparisons, and a small walker and patcher of the file layout that is
// written from docs/vlo-format.md, not from the library, so that tests can damage files precisely.
#pragma once

#include "Host/data/Data.h"
#include "Host/image/ImageDescriptor.h"
#include "Host/image/MemImage.h"
#include "Host/image/SharedImage.h"
#include "Host/image/SharedImageSet.h"
#include "Host/image/TrackedSharedImageSet.h"
#include "Host/mesh/Mesh.h"
#include "Host/mesh/PointCloud.h"
#include "Host/tracking/TrackingSequence.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <typeinfo>
#include <vector>

#include <unistd.h>

namespace Veltrano::VloTest
{
    // This one list drives the image rows of everyKindRows(), so a pixel type that is missing here
    // is not tested there. It is built on the first call and returned by reference, which stays
    // valid until the program ends.
    inline const std::vector<PixelType>& allPixelTypes()
    {
        static const std::vector<PixelType> types = {
            PixelType::Byte, PixelType::UByte, PixelType::Short,  PixelType::UShort,    PixelType::Int,
            PixelType::UInt, PixelType::Float, PixelType::Double, PixelType::HalfFloat,
        };
        return types;
    }

    // The names go into set names and row labels. A type without a case here gets "Unknown", and
    // two such types would then share the same row names.
    inline const char* pixelTypeName(PixelType type)
    {
        switch (type)
        {
        case PixelType::Byte:
            return "Byte";
        case PixelType::UByte:
            return "UByte";
        case PixelType::Short:
            return "Short";
        case PixelType::UShort:
            return "UShort";
        case PixelType::Int:
            return "Int";
        case PixelType::UInt:
            return "UInt";
        case PixelType::Float:
            return "Float";
        case PixelType::Double:
            return "Double";
        case PixelType::HalfFloat:
            return "HalfFloat";
        default:
            return "Unknown";
        }
    }

    // Fills the matrix with 16 different values, so that a transposed or shifted copy shows. With
    // seed 7, element (1, 2) is 7 + 0.1 - 2/3, about 6.433. The thirds have no exact binary form,
    // so a detour through text or float would change bits as well.
    inline Eigen::Matrix4d sampleMatrix(double seed)
    {
        Eigen::Matrix4d m;
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
                m(r, c) = seed + r * 0.1 - c * 1.0 / 3.0;
        return m;
    }

    // Random element bits, with NaNs carrying payloads, infinities and a negative zero planted at the front of
    // floating-point images so that a conversion anywhere on the way would show.
    inline void fillElements(MemImage& image, uint32_t seed)
    {
        // The generator is seeded by the caller and its sequence is fixed by the C++ standard, so
        // the same seed gives the same bytes on each run. Every byte of the storage is filled,
        // whatever the pixel type, before the special values go over the front.
        auto* bytes = static_cast<uint8_t*>(image.rawPointer());
        std::mt19937 random(seed);
        for (size_t i = 0; i < image.storageSize(); ++i)
            bytes[i] = static_cast<uint8_t>(random());
        const PixelType type = image.descriptor().pixelType;
        const size_t elements = image.descriptor().numElements();
        if ((type == PixelType::Float || type == PixelType::HalfFloat) && elements >= 4)
        {
            // Read as floats these are a quiet NaN with a payload, a negative signalling NaN,
            // positive infinity and negative zero. They take 16 bytes, the first four float
            // elements.
            const uint32_t specials[] = {0x7FC12345u, 0xFFA00001u, 0x7F800000u, 0x80000000u};
            std::memcpy(bytes, specials, sizeof specials);
        }
        if (type == PixelType::Double && elements >= 4)
        {
            // The same idea in 64 bits: a quiet NaN with a payload, a negative signalling NaN,
            // negative infinity and negative zero. They fill 32 bytes, which is why the image must
            // have at least four elements.
            const uint64_t specials[] = {0x7FF8DEADBEEF0001ull, 0xFFF0000000000ABCull, 0xFFF0000000000000ull,
                                         0x8000000000000000ull};
            std::memcpy(bytes, specials, sizeof specials);
        }
    }

    // The seed sets the descriptor's extras as well as the pixels, so images of one set differ in
    // every stored field. Seed 12 gives a z spacing of 14.5, metric true, shift -24.5, scale 12.25
    // and ultrasound; seed 1 gives 3.5, false, -13.5, 1.25 and CT.
    inline std::shared_ptr<SharedImage> makeImage(PixelType type, int width, int height, int slices, int channels,
                                                  uint32_t seed)
    {
        ImageDescriptor d(type, width, height, slices, channels);
        d.spacing = Eigen::Vector3d(0.125, 0.3, 2.5 + seed);
        d.isMetric = seed % 2 == 0;
        d.shift = -12.5 - seed;
        d.scale = 0.25 + seed;
        // The descriptor has to be complete at this point, because the image is created from it
        // and the fields are not touched again.
        std::shared_ptr<MemImage> mem = MemImage::create(d);
        fillElements(*mem, seed);
        auto image = std::make_shared<SharedImage>(std::shared_ptr<Image>(mem));
        image->setModality(seed % 2 ? Data::MODALITY_CT : Data::MODALITY_ULTRASOUND);
        return image;
    }

    // Three images with distinct timestamps (one a NaN, which a set may well hold).
    template <typename Set = SharedImageSet>
    std::unique_ptr<Set> makeImageSet(PixelType type, int channels, int slices, bool timestamps = true)
    {
        auto set = std::make_unique<Set>();
        // The two escaped bytes are one UTF-8 letter, so the name is longer in bytes than in
        // characters. For UByte it has 14 characters but 15 bytes, which a length field must
        // count.
        set->setName(std::string("Sweep \xC3\xBC #") + pixelTypeName(type));
        set->setMatrix(sampleMatrix(7.0));
        set->setModality(Data::MODALITY_ULTRASOUND);
        // The seeds are 11 apart, so their parity alternates: with one channel they are 1, 12 and
        // 23. Neighbouring images therefore differ in modality and in the metric flag.
        for (uint32_t i = 0; i < 3; ++i)
            set->add(makeImage(type, 5, 4, slices, channels, 11 * i + channels));
        if (timestamps)
        {
            // Timestamps are given by image index, after all three images are in the set. The tiny
            // negative value and the NaN would not survive rounding or a comparison by value.
            set->setTimestamp(1000.5, 0);
            set->setTimestamp(-3.25e-9, 1);
            set->setTimestamp(std::numeric_limits<double>::quiet_NaN(), 2);
        }
        return set;
    }

    // With the default of four samples, sample 1 has a NaN as its third value and sample 2 has -1
    // as its last, so the sequence holds both awkward cases. With 0 samples only the names and the
    // two matrices remain.
    inline std::unique_ptr<TrackingSequence> makeTrackingSequence(int samples = 4)
    {
        auto sequence = std::make_unique<TrackingSequence>("Probe", TrackerID("id-7", "model-X", "Probe tip"));
        sequence->setMatrix(sampleMatrix(-2.0));
        sequence->setCalibration(sampleMatrix(0.5));
        for (int i = 0; i < samples; ++i)
            sequence->add(sampleMatrix(i), 17.0 * i, i == 1 ? std::numeric_limits<double>::quiet_NaN() : 0.5 * i,
                          i == 2 ? -1 : i);
        return sequence;
    }

    inline std::unique_ptr<Mesh> makeMesh(bool normals, bool colors)
    {
        auto mesh = std::make_unique<Mesh>("Cube part");
        mesh->setMatrix(sampleMatrix(3.0));
        // Odd vertices get a z of 1e300, far above the largest float of about 3.4e38, so storing
        // coordinates in single precision would turn them into infinity.
        for (int i = 0; i < 5; ++i)
            mesh->addVertex(Eigen::Vector3d(i, -i * 0.5, 1e300 * (i % 2)));
        mesh->addFace(Eigen::Vector3i(0, 1, 2));
        mesh->addFace(Eigen::Vector3i(2, 3, 4));
        mesh->addFace(Eigen::Vector3i(4, 0, 1));
        // The flag sits in the loop condition, so without it the loop does not run once and the
        // mesh never receives a normal. The colours below work the same way.
        for (int i = 0; normals && i < 5; ++i)
            mesh->setVertexNormal(i, Eigen::Vector3d(0, 0, i % 2 ? 1 : -1));
        for (int i = 0; colors && i < 5; ++i)
            mesh->setVertexColor(i, Eigen::Vector4f(0.1f * i, 0.2f, 0.3f, 1.0f - 0.1f * i));
        return mesh;
    }

    // The three counts are independent, so a cloud may have fewer normals or colours than points.
    // A count of 0 passes an empty list.
    inline std::unique_ptr<PointCloud> makePointCloud(int points, int normals, int colors)
    {
        auto cloud = std::make_unique<PointCloud>("Scan");
        cloud->setMatrix(sampleMatrix(9.0));
        std::vector<Eigen::Vector3d> p, n, c;
        for (int i = 0; i < points; ++i)
            p.emplace_back(i, 2.0 * i, -i);
        for (int i = 0; i < normals; ++i)
            n.emplace_back(0, 1, i);
        for (int i = 0; i < colors; ++i)
            c.emplace_back(0.5, 0.25 * i, 1);
        cloud->setPoints(p);
        cloud->setNormals(n);
        cloud->setColors(c);
        return cloud;
    }

    // A fresh, empty folder for the running test: <temp>/<prefix>-<pid>-<test name>.
    inline std::filesystem::path scratchFolder(const std::string& prefix)
    {
        // gtest has a current test only while one is running, so this must be called from inside a
        // test body or fixture. The process id keeps test processes that run side by side out of
        // each other's folders.
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        auto dir = std::filesystem::temp_directory_path() /
                   (prefix + "-" + std::to_string(::getpid()) + "-" + info->name());
        // Deletes what an earlier run with the same id and name left behind. A second call with
        // the same prefix in one test therefore empties the folder that the first call returned.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        return dir;
    }

    // Reads the whole file as bytes. A file that cannot be opened gives an empty vector and no
    // error, so callers notice it only through their later checks.
    std::vector<uint8_t> readFile(const std::filesystem::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // A row holds a factory and not a finished item, because std::function can be copied with the
    // table while a unique_ptr cannot. Each call builds a new item that the caller owns.
    struct ItemRow
    {
        std::string name;
        std::function<std::unique_ptr<Data>()> make;
    };

    // Every kind the format holds; the image kinds cross every pixel type with 1, 3 and 4 channels and with one
    // and three slices.
    inline std::vector<ItemRow> everyKindRows()
    {
        // Nine pixel types, three channel counts and two slice counts give 54 shapes with two rows
        // each. The 11 rows after the loops bring the table to 119.
        std::vector<ItemRow> rows;
        for (PixelType type : allPixelTypes())
            for (int channels : {1, 3, 4})
                for (int slices : {1, 3})
                {
                    const std::string shape = std::string(pixelTypeName(type)) + "_" + std::to_string(channels) +
                                              "ch_" + (slices == 1 ? "2D" : "3D");
                    // The lambda captures by value because it is called long after the loop
                    // variables are gone.
                    rows.push_back({"ImageSet_" + shape, [=] { return makeImageSet(type, channels, slices); }});
                    rows.push_back({"TrackedImageSet_" + shape,
                                    [=] { return makeImageSet<TrackedSharedImageSet>(type, channels, slices); }});
                }
        rows.push_back({"ImageSet_WithoutTimestamps", [] { return makeImageSet(PixelType::UByte, 1, 1, false); }});
        rows.push_back({"ImageSet_Empty", [] { return std::make_unique<SharedImageSet>("nothing yet"); }});
        rows.push_back({"TrackingSequence", [] { return makeTrackingSequence(); }});
        rows.push_back({"TrackingSequence_Empty", [] { return makeTrackingSequence(0); }});
        rows.push_back({"Mesh_Plain", [] { return makeMesh(false, false); }});
        rows.push_back({"Mesh_Normals", [] { return makeMesh(true, false); }});
        rows.push_back({"Mesh_Colors", [] { return makeMesh(false, true); }});
        rows.push_back({"Mesh_NormalsAndColors", [] { return makeMesh(true, true); }});
        rows.push_back({"PointCloud_PointsOnly", [] { return makePointCloud(6, 0, 0); }});
        rows.push_back({"PointCloud_NormalsAndColors", [] { return makePointCloud(6, 6, 6); }});
        rows.push_back({"PointCloud_UnevenLists", [] { return makePointCloud(3, 2, 0); }});
        return rows;
    }

    // Compares the object's own bytes, so T must be a plain value without pointers or padding,
    // such as a number or a fixed-size matrix. Unlike ==, it tells 0.0 from -0.0 and accepts equal
    // NaNs.
    template <typename T> bool bitEqual(const T& a, const T& b)
    {
        return std::memcmp(&a, &b, sizeof(T)) == 0;
    }

    // Vectors need this overload, since the general one would compare their internal pointers. The
    // size is checked first, and empty vectors skip memcmp because their data() may be null.
    template <typename T> bool bitEqual(const std::vector<T>& a, const std::vector<T>& b)
    {
        return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
    }

    // Equality of every stored property, bits for bits (NaN == NaN when the bits agree). Reports the first
    // difference through gtest.
    inline void expectSameItem(const Data& expected, const Data& actual)
    {
        // The types must match exactly, which also means the reference casts below cannot throw. A
        // failed ASSERT leaves only this function, so the calling test goes on. Properties,
        // components and tracking are not compared here; tests that care about them check them
        // separately.
        ASSERT_EQ(typeid(expected), typeid(actual));
        EXPECT_EQ(expected.name(), actual.name());
        EXPECT_TRUE(bitEqual(expected.matrix(), actual.matrix()));
        if (const auto* set = dynamic_cast<const SharedImageSet*>(&expected))
        {
            const auto& other = dynamic_cast<const SharedImageSet&>(actual);
            EXPECT_EQ(set->modality(), other.modality());
            EXPECT_EQ(set->hasTimestamps(), other.hasTimestamps());
            EXPECT_TRUE(bitEqual(set->timestamps(), other.timestamps()));
            // A different count has to stop the comparison here, because the loop takes its
            // indices from the expected set and would run past the end of a shorter one.
            ASSERT_EQ(set->size(), other.size());
            for (int i = 0; i < set->size(); ++i)
            {
                SCOPED_TRACE("image " + std::to_string(i));
                const SharedImage& a = *set->get(i);
                const SharedImage& b = *other.get(i);
                EXPECT_EQ(a.descriptor(), b.descriptor());
                EXPECT_EQ(a.modality(), b.modality());
                auto memA = a.sharedMem();
                auto memB = b.sharedMem();
                ASSERT_TRUE(memA && memB);
                // The sizes must agree before memcmp, which reads the expected size from both
                // buffers.
                ASSERT_EQ(memA->storageSize(), memB->storageSize());
                EXPECT_EQ(0, std::memcmp(memA->rawPointer(), memB->rawPointer(), memA->storageSize()));
            }
        }
        else if (const auto* sequence = dynamic_cast<const TrackingSequence*>(&expected))
        {
            const auto& other = dynamic_cast<const TrackingSequence&>(actual);
            EXPECT_EQ(sequence->trackerID(), other.trackerID());
            EXPECT_TRUE(bitEqual(sequence->calibration(), other.calibration()));
            ASSERT_EQ(sequence->size(), other.size());
            for (int i = 0; i < sequence->size(); ++i)
            {
                EXPECT_TRUE(bitEqual(sequence->rawMatrix(i), other.rawMatrix(i))) << "sample " << i;
                EXPECT_TRUE(bitEqual(sequence->timestamp(i), other.timestamp(i))) << "sample " << i;
                EXPECT_TRUE(bitEqual(sequence->quality(i), other.quality(i))) << "sample " << i;
                EXPECT_EQ(sequence->flags(i), other.flags(i)) << "sample " << i;
            }
        }
        else if (const auto* mesh = dynamic_cast<const Mesh*>(&expected))
        {
            const auto& other = dynamic_cast<const Mesh&>(actual);
            EXPECT_TRUE(bitEqual(mesh->vertices(), other.vertices()));
            EXPECT_TRUE(bitEqual(mesh->faces(), other.faces()));
            EXPECT_TRUE(bitEqual(mesh->vertexNormals(), other.vertexNormals()));
            EXPECT_TRUE(bitEqual(mesh->vertexColors(), other.vertexColors()));
        }
        else if (const auto* cloud = dynamic_cast<const PointCloud*>(&expected))
        {
            const auto& other = dynamic_cast<const PointCloud&>(actual);
            EXPECT_TRUE(bitEqual(cloud->points(), other.points()));
            EXPECT_TRUE(bitEqual(cloud->normals(), other.normals()));
            EXPECT_TRUE(bitEqual(cloud->colors(), other.colors()));
        }
        else
        {
            // A kind without a branch above fails on purpose, so a new data kind cannot pass
            // without being compared.
            ADD_FAILURE() << "no comparison for " << typeid(expected).name();
        }
    }

    // ---- the layout, as docs/vlo-format.md gives it ----

    constexpr size_t kFileHeaderSize = 16;
    constexpr size_t kSectionHeaderSize = 12;

    // A section is a 4-byte kind, an 8-byte length, the payload and a 4-byte CRC. One that starts
    // at 16 with a length of 100 has its payload at 28, its CRC at 128 and its end at 132, where
    // the next one starts.
    struct Section
    {
        size_t start; // offset of the kind field
        uint32_t kind;
        uint64_t length; // payload length
        size_t payload() const { return start + kSectionHeaderSize; }
        size_t crc() const { return payload() + length; }
        size_t end() const { return crc() + 4; }
    };

    // Copies with memcpy because fields may lie at unaligned offsets. The bytes are taken in host
    // order, which matches the file on a little-endian machine. There is no bounds check, so the
    // offset must lie inside the buffer.
    template <typename T> T readLe(const std::vector<uint8_t>& bytes, size_t at)
    {
        T v;
        std::memcpy(&v, bytes.data() + at, sizeof v);
        return v;
    }

    // The width written follows from the type of v, so callers must pass exactly the field's type;
    // fixCrc() casts to uint32_t for this reason.
    template <typename T> void writeLe(std::vector<uint8_t>& bytes, size_t at, T v)
    {
        std::memcpy(bytes.data() + at, &v, sizeof v);
    }

    // The sections of a well-formed file.
    inline std::vector<Section> sections(const std::vector<uint8_t>& file)
    {
        std::vector<Section> out;
        size_t at = kFileHeaderSize;
        // The section count is the last field of the 16-byte file header. A count of 0 gives an
        // empty list.
        const uint32_t count = readLe<uint32_t>(file, 12);
        for (uint32_t i = 0; i < count; ++i)
        {
            Section s{at, readLe<uint32_t>(file, at), readLe<uint64_t>(file, at + 4)};
            out.push_back(s);
            // Each section's end depends on its length field, so one wrong length would misplace
            // all the sections after it.
            at = s.end();
        }
        return out;
    }

    // Recomputes the CRC of a section after its payload was changed on purpose.
    inline void fixCrc(std::vector<uint8_t>& file, const Section& s)
    {
        // The CRC covers the payload only, not the kind and length before it. With the sum
        // corrected, a load gets past the CRC check and meets the changed field itself.
        const uint32_t crc = static_cast<uint32_t>(crc32(0, file.data() + s.payload(), static_cast<uInt>(s.length)));
        writeLe(file, s.crc(), crc);
    }

    // Offset of the first image's fixed part within an image-set section (after the head, modality, flags, count).
    inline size_t firstImageOffset(const std::vector<uint8_t>& file, const Section& s)
    {
        // The name's length comes first and shifts everything behind it, so the offset must be
        // read from the file. A 15-byte name puts the first image 4 + 15 + 128 + 12 = 159 bytes
        // into the payload.
        const uint32_t nameLength = readLe<uint32_t>(file, s.payload());
        return s.payload() + 4 + nameLength + 128 + 4 + 4 + 4;
    }
}
