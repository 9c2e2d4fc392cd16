// The template matching algorithm on a scripted image stream whose frames the test emits on its own thread:
// the winner rule, the naming and editing rules, the frames it ignores, its error lines, files and
// configuration, and its compatibility test.
#include "Stream/processing/ImageTemplateMatchingAlgorithm.h"

#include "Host/config/Properties.h"
#include "Host/core/LogCapture.h"
#include "Host/data/DataList.h"
#include "Host/file/VeltranoFileIoAlgorithm.h"
#include "Host/tracking/TrackingSequence.h"
#include "Host/image/SharedImageSet.h"
#include "Host/image/TypedImage.h"
#include "Host/templatematch/ImageTemplate.h"
#include "Stream/core/ImageStreamData.h"
#include "Stream/core/TrackingStreamData.h"
#include "tests/core/ImageStreamTestSupport.h"
#include "tests/gui/GuiTestSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <Host/testing/TestPaths.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace Veltrano;
using namespace Veltrano::Testing;

namespace
{
    // The category under which the log checks look for the algorithm's lines; if the algorithm
    // logged under another one, the counts would be 0.
    const std::string kCategory = "ImageTemplateMatchingAlgorithm";

    // Fills the image row by row from value(x, y), with pixel (x, y) at index y * w + x. The
    // result is cast to T, so for 8 bits the function has to stay within 0 to 255 to arrive
    // unchanged.
    template <typename T = unsigned char>
    std::unique_ptr<MemImage> makeImage(int w, int h, const std::function<int(int, int)>& value)
    {
        auto image = std::make_unique<TypedImage<T>>(w, h, 1, 1);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                image->pointer()[y * w + x] = static_cast<T>(value(x, y));
        return image;
    }

    // Seeded noise in [0, 200], so that adding a constant up to 55 stays in 8 bits.
    std::unique_ptr<MemImage> noise(int w, int h, unsigned seed, int offset = 0)
    {
        // The C++ standard fixes the output of mt19937 for a given seed, so the same size and seed
        // give the same pixels on every call. The tests rely on this: they call noise() again with
        // the same arguments instead of keeping a copy of an image.
        std::mt19937 rng(seed);
        std::vector<int> values(static_cast<size_t>(w * h));
        for (int& v : values)
            v = static_cast<int>(rng() % 201);
        return makeImage(w, h, [&](int x, int y) { return values[static_cast<size_t>(y * w + x)] + offset; });
    }

    // An image without any variation has nothing to correlate, which makes it the template that
    // scores 0.
    std::unique_ptr<MemImage> constant(int w, int h, int value)
    {
        return makeImage(w, h, [value](int, int) { return value; });
    }

    // An 8-bit image whose memory form cannot be had: it lives in a representation nobody can download.
    class UnreadableImage : public Image
    {
    public:
        // The descriptor says UByte, so such a frame is not passed over as the 16-bit ones are; it
        // gets as far as the attempt to read its pixels, which is the step under test.
        UnreadableImage() : Image(ImageDescriptor(PixelType::UByte, 4, 4)) {}
        Location location() const override { return CUSTOM; }
    };

    // Keeps the algorithm's list order, so comparing the result checks the order of the templates
    // as well as their names.
    std::vector<std::string> names(const ImageTemplateMatchingAlgorithm& a)
    {
        std::vector<std::string> out;
        for (const auto& t : a.imageTemplates())
            out.push_back(t->name);
        return out;
    }

    std::vector<std::string> regionNames(const ImageTemplate& t)
    {
        std::vector<std::string> out;
        for (const auto& r : t.regions)
            out.push_back(r.name);
        return out;
    }

    // A file that cannot be opened reads as empty, which then fails the comparison with the
    // expected bytes.
    QByteArray readAll(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Wires the algorithm to a scripted stream and records what its three signals deliver, in
    // order. The stream is declared before the algorithm and so is destroyed after it, which keeps
    // the pointer handed to the algorithm valid for its whole life.
    class TemplateMatching : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            ASSERT_TRUE(tmp.isValid());
            // saveToTemporary writes one fixed name: every test gets a directory of its own.
            setenv("TMPDIR", qPrintable(tmp.path()), 1);
            algorithm = std::make_unique<ImageTemplateMatchingAlgorithm>(&stream);
            // The handlers append instead of overwriting, so a test can check how often a signal
            // fired and not just its last value.
            algorithm->signalSelectedTemplateChanged.connect([this](unsigned long i) { selections.push_back(i); });
            algorithm->signalSimilarityChanged.connect([this](double s) { similarities.push_back(s); });
            algorithm->signalMatchingChanged.connect([this](bool on) { modes.push_back(on); });
        }

        // The frame is emitted on the calling thread, so the tests check the algorithm's state
        // directly after this call without waiting.
        void emitImage(std::unique_ptr<MemImage> image)
        {
            stream.emitFrame(std::make_shared<ImageStreamData>(&stream, std::make_unique<SharedImage>(std::move(image))));
        }

        // A template is made from the latest usable frame, so the image has to be emitted first.
        // The returned pointer is only borrowed: the algorithm owns the template, and the pointer
        // dangles once that template is deleted or the set is replaced. Note that the frame is
        // also processed like any other, against the template selected before it.
        ImageTemplate* addFrom(std::unique_ptr<MemImage> image)
        {
            emitImage(std::move(image));
            return algorithm->addImageTemplate();
        }

        // Drops what the preparation of a test has signalled, so that the checks after it see only
        // the step of interest.
        void clearRecords()
        {
            selections.clear();
            similarities.clear();
            modes.clear();
        }

        std::string path(const QString& name) const { return QDir(tmp.path()).filePath(name).toStdString(); }

        QTemporaryDir tmp;
        ScriptedImageStream stream{"matched"};
        std::unique_ptr<ImageTemplateMatchingAlgorithm> algorithm;
        std::vector<unsigned long> selections;
        std::vector<double> similarities;
        std::vector<bool> modes;
    };
}

// Normalized cross-correlation takes out the mean, so an image and the same image plus 40
// correlate equally with any frame. Both templates score 1.0 and only the order in the list can
// decide, which must favour index 0.
TEST_F(TemplateMatching, OfEqualSimilaritiesTheFirstTemplateWins)
{
    ImageTemplate* first = addFrom(noise(32, 24, 1));
    ImageTemplate* shifted = addFrom(noise(32, 24, 1, 40)); // the same image plus a constant: exactly equal r
    ASSERT_TRUE(first && shifted);
    emitImage(noise(32, 24, 1));
    // Matching is still off, so the frame is compared with the selected template alone, which is
    // the one added last. The selection does not move although the first template fits equally
    // well.
    EXPECT_EQ(algorithm->selectedImageTemplate(), shifted);
    EXPECT_EQ(similarities, std::vector<double>{1.0});
    EXPECT_EQ(algorithm->computeBestMatch(*noise(32, 24, 1)), std::make_pair(0, 1.0));
    clearRecords();
    // No frame is emitted after this call, yet the selection changes: switching matching on
    // evaluates the frame already held. The winner's index 0 is signalled, while the similarity,
    // 1.0 before and after, is not signalled again.
    algorithm->setMatching(true);
    EXPECT_EQ(algorithm->selectedImageTemplate(), first);
    EXPECT_EQ(selections, std::vector<unsigned long>{0});
    EXPECT_TRUE(similarities.empty());
    EXPECT_EQ(modes, std::vector<bool>{true});
    EXPECT_EQ(algorithm->status(), 0);
}

// A winner needs a similarity above 0. When there is none, the selection stays, neither the
// selection nor the similarity signal fires, and status 1 is the only trace.
TEST_F(TemplateMatching, NoTemplateAboveZeroChangesNothing)
{
    ImageTemplate* inverted = addFrom(makeImage(32, 24, [](int x, int y) { return 255 - (x * 7 + y * 3) % 256; }));
    addFrom(constant(32, 24, 77));
    // Adding a template selects it, so the constant one is selected at this point and the inverted
    // one has to be chosen explicitly.
    algorithm->selectImageTemplate(inverted);
    emitImage(makeImage(32, 24, [](int x, int y) { return 255 - (x * 7 + y * 3) % 256; }));
    ASSERT_EQ(similarities, std::vector<double>{1.0});
    algorithm->setMatching(true);
    // Cleared after matching has been switched on, because that call evaluates the held frame
    // itself and may signal.
    clearRecords();
    // The inverted template scores -1, the constant one 0.
    emitImage(makeImage(32, 24, [](int x, int y) { return (x * 7 + y * 3) % 256; }));
    EXPECT_EQ(algorithm->status(), 1);
    EXPECT_EQ(algorithm->selectedImageTemplate(), inverted);
    EXPECT_TRUE(selections.empty());
    EXPECT_TRUE(similarities.empty());
    // With no winner the result is index -1 and similarity 0.0, so a caller has to check the index
    // before using it on the list.
    EXPECT_EQ(algorithm->computeBestMatch(*makeImage(32, 24, [](int x, int y) { return (x * 7 + y * 3) % 256; })),
              std::make_pair(-1, 0.0));
}

// A name is derived from the names in use, not from a running counter or the list's size. With
// "template 1" and "template 3" left, the next is "template 2", since a number from the size, 2 +
// 1, would collide. The new template still goes to the end of the list, so names and positions
// need not agree.
TEST_F(TemplateMatching, TemplateNamesTakeTheSmallestFreeNumber)
{
    emitImage(noise(8, 8, 2));
    for (int i = 0; i < 3; ++i)
        algorithm->addImageTemplate();
    EXPECT_EQ(names(*algorithm), (std::vector<std::string>{"template 1", "template 2", "template 3"}));
    algorithm->selectImageTemplate(algorithm->imageTemplates()[1].get());
    algorithm->deleteSelectedImageTemplate();
    ImageTemplate* again = algorithm->addImageTemplate();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->name, "template 2");
    EXPECT_EQ(names(*algorithm), (std::vector<std::string>{"template 1", "template 3", "template 2"}));
    EXPECT_EQ(algorithm->selectedImageTemplate(), again);
    EXPECT_FALSE(algorithm->imageTemplateNameAvailable("template 3"));
    EXPECT_TRUE(algorithm->imageTemplateNameAvailable("template 4"));

    // Renaming: to its own name, to another's, to a new one.
    EXPECT_FALSE(algorithm->renameSelectedImageTemplate("template 2"));
    EXPECT_FALSE(algorithm->renameSelectedImageTemplate("template 1"));
    EXPECT_TRUE(algorithm->renameSelectedImageTemplate("left"));
    EXPECT_EQ(again->name, "left");
}

// Regions belong to the selected template and are addressed by index. They get the smallest free
// number as templates do, but unlike template names theirs may be duplicated by renaming.
TEST_F(TemplateMatching, RegionsAreNamedAndConvertedToOffsets)
{
    emitImage(noise(100, 80, 3));
    EXPECT_EQ(algorithm->addRegion(), ""); // nothing selected yet
    ImageTemplate* t = algorithm->addImageTemplate();
    ASSERT_NE(t, nullptr);
    algorithm->addRegion();
    algorithm->addRegion();
    algorithm->addRegion();
    // Index 1 is "region 2". Deleting it moves "region 3" to index 1, and the region added next
    // takes the free name "region 2" at index 2.
    algorithm->deleteRegion(1);
    EXPECT_EQ(regionNames(*t), (std::vector<std::string>{"region 1", "region 3"}));
    EXPECT_EQ(algorithm->addRegion(), "region 2");
    EXPECT_EQ(t->regions.back().lower, Eigen::Vector2i(0, 0));
    EXPECT_EQ(t->regions.back().upper, Eigen::Vector2i(0, 0));

    // The third components, 5 and 7, are dropped, since a region has two-dimensional corners.
    algorithm->setRegion(2, {10, 20, 5}, {90, 60, 7});
    EXPECT_EQ(t->regions[2].lower, Eigen::Vector2i(10, 20));
    EXPECT_EQ(t->regions[2].upper, Eigen::Vector2i(90, 60));
    // The first vector is the lower corner itself, the second the distance of the upper corner
    // from the far edges of the image: 100 - 90 = 10 and 80 - 60 = 20. The third component is 0 in
    // both.
    EXPECT_EQ(algorithm->getRegionOffsets(2),
              std::make_pair(Eigen::Vector3i(10, 20, 0), Eigen::Vector3i(10, 20, 0)));
    // There are three regions, so index 3 is one past the end and gives zeros. In Eigen, Zero() is
    // only an expression; eval() turns it into a real vector so that the pairs have the same type.
    EXPECT_EQ(algorithm->getRegionOffsets(3), std::make_pair(Eigen::Vector3i::Zero().eval(), Eigen::Vector3i::Zero().eval()));

    // Names need not be unique; a bad index changes nothing.
    algorithm->renameRegion(0, "region 3");
    algorithm->renameRegion(7, "nowhere");
    algorithm->setRegion(7, {1, 1, 0}, {2, 2, 0});
    EXPECT_EQ(regionNames(*t), (std::vector<std::string>{"region 3", "region 3", "region 2"}));

    // Copying from the selected template itself appends one copy of each region as it was.
    algorithm->copyRegionsFrom(t);
    EXPECT_EQ(regionNames(*t),
              (std::vector<std::string>{"region 3", "region 3", "region 2", "region 3", "region 3", "region 2"}));
    // Index 5 is the copy of index 2, which shows that the corners are copied along with the name.
    EXPECT_EQ(t->regions[5].lower, Eigen::Vector2i(10, 20));
}

// While matching is on, the frames decide which template is selected, so a selection from outside
// is dropped. Once matching is off it works again.
TEST_F(TemplateMatching, SelectingWhileMatchingIsIgnored)
{
    ImageTemplate* a = addFrom(noise(16, 16, 4));
    ImageTemplate* b = addFrom(noise(16, 16, 5));
    // The last frame held would otherwise be the image of b. Emitting a's image makes a the winner
    // when matching is switched on.
    emitImage(noise(16, 16, 4));
    algorithm->setMatching(true);
    ASSERT_EQ(algorithm->selectedImageTemplate(), a);
    algorithm->selectImageTemplate(b);
    EXPECT_EQ(algorithm->selectedImageTemplate(), a);
    algorithm->setMatching(false);
    algorithm->selectImageTemplate(b);
    EXPECT_EQ(algorithm->selectedImageTemplate(), b);
    // Has the right type but is not in the algorithm's list; selecting it must leave b selected
    // and not store a pointer the algorithm does not own.
    ImageTemplate stranger(ImageTemplate::NORMALIZED_CROSS_CORRELATION, 1.0);
    algorithm->selectImageTemplate(&stranger);
    EXPECT_EQ(algorithm->selectedImageTemplate(), b);
}

// The second setMatching(false) changes nothing and is still signalled, so listeners must not take
// the signal as proof of a change. Status 1 comes from matching a frame against an empty set.
TEST_F(TemplateMatching, TheModeSignalFiresOnEveryCall)
{
    emitImage(noise(16, 16, 6));
    algorithm->setMatching(true);
    EXPECT_EQ(algorithm->status(), 1);
    algorithm->setMatching(false);
    algorithm->setMatching(false);
    EXPECT_EQ(modes, (std::vector<bool>{true, false, false}));
    EXPECT_FALSE(algorithm->isMatching());
}

// A frame of the wrong pixel type has to pass without any effect: no similarity, no change of
// status, no log line, and no replacement of the frame held for new templates.
TEST_F(TemplateMatching, SixteenBitFramesAreIgnored)
{
    ImageTemplate* t = addFrom(noise(40, 30, 7));
    // The second frame differs from the one t was made from, so the match at the end can tell
    // which frame the next template was taken from.
    emitImage(noise(40, 30, 8));
    clearRecords();
    const int status = algorithm->status();
    LogCapture log(3);
    // The size differs from the 40 x 30 frames, so a template wrongly taken from this frame would
    // show in its width as well as its pixel type.
    emitImage(makeImage<unsigned short>(20, 10, [](int x, int) { return x * 1000; }));
    EXPECT_TRUE(similarities.empty());
    EXPECT_EQ(algorithm->status(), status);
    EXPECT_TRUE(log.records().empty());
    // The image a new template is taken from is still the last 8-bit frame.
    ImageTemplate* next = algorithm->addImageTemplate();
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->image()->descriptor().pixelType, PixelType::UByte);
    EXPECT_EQ(next->image()->descriptor().width, 40);
    EXPECT_EQ(next->match(*noise(40, 30, 8)), 1.0);
    EXPECT_NE(t, next);
}

// Covers four ways to have no usable image: image data without an image, data that is not image
// data, no stream at all, and an image whose pixels cannot be read. Each must end in a log line
// and not a crash.
TEST_F(TemplateMatching, MissingInputIsReported)
{
    LogCapture log(3);
    // The first frame has the right data type but no image, the second the wrong data type. Both
    // count as an empty input, hence two lines of the same text.
    stream.emitFrame(std::make_shared<ImageStreamData>(&stream));
    stream.emitFrame(std::make_shared<TrackingStreamData>(&stream, std::vector<TrackingInstrument>{}));
    EXPECT_EQ(log.count(4, kCategory, "Input stream empty"), 2);

    ImageTemplateMatchingAlgorithm orphan(nullptr);
    orphan.compute();
    EXPECT_EQ(orphan.status(), 3);
    EXPECT_EQ(log.count(4, kCategory, "Input stream is not available"), 1);

    stream.emitFrame(std::make_shared<ImageStreamData>(
        &stream, std::make_shared<SharedImage>(std::shared_ptr<Image>(std::make_shared<UnreadableImage>()))));
    EXPECT_EQ(algorithm->status(), 3);
    EXPECT_EQ(log.count(4, kCategory, "Stream image is not available"), 1);
    // No readable frame has ever arrived in this test, so there is nothing to make a template from
    // and the result is null.
    EXPECT_EQ(algorithm->addImageTemplate(), nullptr);
    EXPECT_TRUE(similarities.empty());
}

// After a deletion the previous template is selected, or the new first one if the first was
// deleted. From t1 to t4: deleting t1 selects t2, deleting t3 goes back to t2, deleting t2 leaves
// t4, and deleting t4 leaves nothing. The pointers of deleted templates dangle and may be compared
// here but not followed.
TEST_F(TemplateMatching, DeletingTheSelectedTemplate)
{
    emitImage(noise(8, 8, 9));
    algorithm->deleteSelectedImageTemplate(); // nothing selected: nothing happens
    ImageTemplate* t1 = algorithm->addImageTemplate();
    ImageTemplate* t2 = algorithm->addImageTemplate();
    ImageTemplate* t3 = algorithm->addImageTemplate();
    ImageTemplate* t4 = algorithm->addImageTemplate();
    algorithm->selectImageTemplate(t1);
    algorithm->deleteSelectedImageTemplate();
    EXPECT_EQ(algorithm->selectedImageTemplate(), t2); // the new first
    algorithm->selectImageTemplate(t3);
    algorithm->deleteSelectedImageTemplate();
    EXPECT_EQ(algorithm->selectedImageTemplate(), t2); // the previous
    algorithm->deleteSelectedImageTemplate();
    EXPECT_EQ(algorithm->selectedImageTemplate(), t4);
    algorithm->deleteSelectedImageTemplate();
    EXPECT_EQ(algorithm->selectedImageTemplate(), nullptr); // the only one
    EXPECT_TRUE(algorithm->imageTemplates().empty());
}

// Every save tells the file report, the public save() too (it used to tell nothing, so a template set written,
// or not, by another caller never reached the report); an empty path, a cancelled chooser's, is no file.
TEST_F(TemplateMatching, SavingNeedsAnExistingDirectory)
{
    addFrom(noise(8, 8, 10));
    std::vector<std::pair<std::string, std::string>> told;
    // The second text is the reason for a failure and is empty after a success, so a single
    // callback serves both outcomes.
    algorithm->setFileReport([&told](const std::string& file, const std::string& failure, long long) {
        told.emplace_back(file, failure);
    });
    const std::string missing = path("missing/set.vlo");
    const std::pair<std::string, std::string> failed(missing, "its folder does not exist");
    EXPECT_FALSE(algorithm->save(""));
    EXPECT_FALSE(algorithm->save(missing));
    EXPECT_FALSE(algorithm->saveTo(""));
    EXPECT_FALSE(algorithm->saveTo(missing));
    EXPECT_FALSE(QFile::exists(QString::fromStdString(missing)));
    EXPECT_EQ(algorithm->templatesFile(), Filesystem::Path());
    // Four attempts but two entries: save() and saveTo() each report the missing folder once, and
    // neither reports the empty path.
    EXPECT_EQ(told, (std::vector<std::pair<std::string, std::string>>{failed, failed}));
    const std::string good = path("set.vlo");
    EXPECT_TRUE(algorithm->saveTo(good));
    ASSERT_EQ(told.size(), 3u);
    EXPECT_EQ(told[2], std::make_pair(good, std::string()));

    // Writing the temporary file is reported like any other save but does not adopt its path, so
    // later configuration still refers to the file chosen with saveTo().
    const Filesystem::Path temporary = algorithm->saveToTemporary();
    EXPECT_EQ(temporary.string(), tmp.path().toStdString() + "/image_template.vlo");
    EXPECT_TRUE(QFile::exists(QString::fromStdString(temporary.string())));
    EXPECT_EQ(algorithm->templatesFile(), Filesystem::Path(good));
    ASSERT_EQ(told.size(), 4u);
    EXPECT_EQ(told[3], std::make_pair(temporary.string(), std::string()));
}

// Without a file path, configuration() must neither invent a file nor fail, and giving the same
// record back must not empty the set.
TEST_F(TemplateMatching, AnEmptyPathIsKeptAndWritesNothing)
{
    addFrom(noise(8, 8, 11));
    Properties record;
    algorithm->configuration(&record);
    // Starts at a text that is not empty, so the empty string below is known to have been read
    // from the record.
    std::string file = "unset";
    EXPECT_TRUE(record.param("templatesFile", file));
    EXPECT_EQ(file, "");
    EXPECT_TRUE(QDir(tmp.path()).entryList(QDir::Files).isEmpty());
    algorithm->configure(&record);
    EXPECT_EQ(algorithm->imageTemplates().size(), 1u);
}

// Loading is all or nothing: a missing file leaves the present set as it is, while a good one
// replaces the set completely, clears the selection and adopts the path.
TEST_F(TemplateMatching, LoadingReplacesTheSetAndSelectsNone)
{
    ImageTemplate* a = addFrom(noise(12, 10, 12));
    algorithm->addRegion();
    algorithm->setRegion(0, {1, 2, 0}, {8, 9, 0});
    addFrom(noise(12, 10, 13));
    const std::string file = path("set.vlo");
    ASSERT_TRUE(algorithm->save(file));
    EXPECT_EQ(algorithm->templatesFile(), Filesystem::Path()); // save does not adopt the path
    algorithm->clearImageTemplates();
    // A single 20 x 20 template stands in the set when the two 12 x 10 ones are loaded. If loading
    // appended instead of replacing, three names would be listed.
    addFrom(noise(20, 20, 14));

    algorithm->load(path("nothing-here.vlo"));
    EXPECT_EQ(names(*algorithm), std::vector<std::string>{"template 1"});
    algorithm->load(file);
    EXPECT_EQ(names(*algorithm), (std::vector<std::string>{"template 1", "template 2"}));
    EXPECT_EQ(algorithm->selectedImageTemplate(), nullptr);
    EXPECT_EQ(algorithm->templatesFile(), Filesystem::Path(file));
    ASSERT_EQ(algorithm->imageTemplates().size(), 2u);
    // A similarity of exactly 1.0 with the regenerated noise shows that the pixels came back from
    // the file in the right order of templates.
    EXPECT_EQ(algorithm->imageTemplates()[0]->match(*noise(12, 10, 12)), 1.0);
    EXPECT_EQ(algorithm->imageTemplates()[1]->match(*noise(12, 10, 13)), 1.0);
    ASSERT_EQ(algorithm->imageTemplates()[0]->regions.size(), 1u);
    EXPECT_EQ(algorithm->imageTemplates()[0]->regions[0].name, "region 1");
    EXPECT_EQ(algorithm->imageTemplates()[0]->regions[0].lower, Eigen::Vector2i(1, 2));
    EXPECT_EQ(algorithm->imageTemplates()[0]->regions[0].upper, Eigen::Vector2i(8, 9));
    EXPECT_TRUE(algorithm->imageTemplates()[1]->regions.empty());
    (void)a;

    // Any image set loads as a template: its name, its first image, no regions.
    auto plain = std::make_unique<SharedImageSet>("plain");
    plain->add(std::make_unique<SharedImage>(noise(6, 5, 3)));
    ImageTemplate fromPlain(ImageTemplate::NORMALIZED_CROSS_CORRELATION, 1.0);
    // Gives the template a region beforehand, so that the empty list checked below proves that
    // load() clears old regions.
    fromPlain.regions.push_back({});
    fromPlain.load(std::move(plain));
    EXPECT_EQ(fromPlain.name, "plain");
    EXPECT_TRUE(fromPlain.regions.empty());
    EXPECT_EQ(fromPlain.match(*noise(6, 5, 3)), 1.0);
}

// Before the fix, a set file that failed to read was replaced on the next configuration() by whatever set the
// algorithm held then: a damaged or newer-version file was lost.
TEST_F(TemplateMatching, AnUnreadableSetFileIsNeverOverwrittenByTheConfiguration)
{
    // Two templates are in the set throughout the first half, so a set that was cleared or only
    // partly read would show in the count.
    addFrom(noise(12, 10, 15));
    addFrom(noise(12, 10, 16));
    const std::string good = path("good.vlo");
    const std::string bad = path("bad.vlo");
    ASSERT_TRUE(algorithm->save(bad));
    QByteArray bytes = readAll(QString::fromStdString(bad));
    // The next line changes the byte at index 40, so the file needs at least 41 bytes.
    ASSERT_GT(bytes.size(), 40);
    // Flips a single bit and keeps the length, so the file can still be opened and is found to be
    // damaged only while being read.
    bytes[40] = static_cast<char>(bytes[40] ^ 0x01); // inside the first item's payload: a CRC mismatch
    {
        QFile file(QString::fromStdString(bad));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    // Configured with the damaged file: the set stays, and configuration() leaves the file alone.
    Properties record;
    record.setParam("templatesFile", bad);
    {
        LogCapture quiet(5);
        algorithm->configure(&record);
    }
    EXPECT_EQ(algorithm->imageTemplates().size(), 2u);
    // The path is kept although its file could not be read, so the configuration does not lose the
    // user's setting. The set in memory therefore does not stem from that file, and this is why
    // configuration() must not write it there.
    EXPECT_EQ(algorithm->templatesFile(), Filesystem::Path(bad));
    Properties written;
    algorithm->configuration(&written);
    std::string key;
    EXPECT_TRUE(written.param("templatesFile", key));
    EXPECT_EQ(key, bad);
    EXPECT_EQ(readAll(QString::fromStdString(bad)), bytes);

    // With a valid set file Q, a failed load keeps Q, and configuration() rewrites Q only.
    ASSERT_TRUE(algorithm->saveTo(good));
    // The file now holds two templates and the set three. Reading three from it below proves that
    // configuration() has written it again.
    addFrom(noise(12, 10, 17));
    {
        LogCapture quiet(5);
        algorithm->load(bad);
    }
    EXPECT_EQ(algorithm->templatesFile(), Filesystem::Path(good));
    Properties again;
    algorithm->configuration(&again);
    EXPECT_EQ(readAll(QString::fromStdString(bad)), bytes);
    // A second algorithm with no stream and no templates, so what it holds after load() comes from
    // the file alone. Loading does not need a stream.
    ImageTemplateMatchingAlgorithm reader(nullptr);
    reader.load(good);
    EXPECT_EQ(reader.imageTemplates().size(), 3u);

    // An explicit saveTo the damaged path replaces it.
    ASSERT_TRUE(algorithm->saveTo(bad));
    reader.load(bad);
    EXPECT_EQ(reader.imageTemplates().size(), 3u);
    EXPECT_EQ(reader.templatesFile(), Filesystem::Path(bad));
}

// The saved file as an independent reader sees it (tests/host/vlo_reader.py, written from the format's
// documentation): one image set per template, in order, with the template's name, pixels and regions.
TEST_F(TemplateMatching, ASavedSetReadsBackIndependently)
{
    // Keeps the paths of the raw pixel files in template order, so that index i below refers to
    // the same template in the set and in this list.
    std::vector<QString> raws;
    for (unsigned seed : {21u, 22u, 23u})
    {
        std::unique_ptr<MemImage> image = noise(12, 10, seed);
        const QString raw = QDir(tmp.path()).filePath(QString("pixels-%1.raw").arg(seed));
        QFile file(raw);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The pixels are written out before addFrom() takes the image over; after the move the
        // pointer is empty.
        file.write(static_cast<const char*>(image->rawPointer()), static_cast<qint64>(image->storageSize()));
        raws.push_back(raw);
        addFrom(std::move(image));
        // Only the second template gets regions. It has just been added and is therefore the
        // selected one, to which addRegion() and setRegion() apply. The other two show that
        // regions are not carried over between templates.
        if (seed == 22u)
        {
            algorithm->addRegion();
            algorithm->setRegion(0, {1, 2, 0}, {5, 6, 0});
            algorithm->addRegion();
            algorithm->setRegion(1, {6, 0, 0}, {12, 10, 0});
            algorithm->renameRegion(1, "right side");
        }
    }
    const std::string file = path("three.vlo");
    ASSERT_TRUE(algorithm->save(file));

    const QString reader = QString::fromStdString(sourcePath("tests/host/vlo_reader.py"));
    auto run = [&](const QStringList& arguments) {
        QProcess process;
        process.start(VELTRANO_PYTHON, QStringList{reader, QString::fromStdString(file)} + arguments);
        EXPECT_TRUE(process.waitForFinished(30000));
        // The streamed text is evaluated only if the check fails. That matters because reading the
        // standard output also consumes it; on success it is still there for the return below.
        EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardOutput().toStdString();
        return process.readAllStandardOutput();
    };
    for (int i = 0; i < 3; ++i)
    {
        SCOPED_TRACE(i);
        // Each pass asks for the same count, kinds and names and then compares one template's
        // first image, number i, with the raw file written from the same pixels.
        run({"--count", "3", "--kinds", "1,1,1", "--name", "template 1", "--name", "template 2", "--name",
             "template 3", "--image", QString::number(i), "0", "--descriptor", "0x1401,12,10,1,1", "--pixels",
             raws[static_cast<size_t>(i)]});
    }
    const QJsonArray items = QJsonDocument::fromJson(run({"--summary"})).object()["items"].toArray();
    ASSERT_EQ(items.size(), 3);
    const std::string regions = items[1].toObject()["properties"].toString().toStdString();
    // The record text form: one "Region" record per region, in order, with its name and corners.
    size_t at = 0;
    // Each search starts where the previous line was found, so the lines have to appear in this
    // order with other text allowed between them. Neighbouring entries differ, so the second
    // "Region" cannot be satisfied by the first one, which lies before the current position.
    for (const char* line : {"properties \"ImageTemplate\"", "properties \"Region\"", "param \"name\" string \"region 1\"",
                             "param \"lower\" vec2 1 2", "param \"upper\" vec2 5 6", "properties \"Region\"",
                             "param \"name\" string \"right side\"", "param \"lower\" vec2 6 0",
                             "param \"upper\" vec2 12 10"})
    {
        at = regions.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << " in\n" << regions;
    }
    // A template without regions must not write a region record at all, not even an empty one.
    EXPECT_EQ(items[0].toObject()["properties"].toString().toStdString().find("Region"), std::string::npos);
}

// The host services the algorithm's files rest on: paths, the temporary directory, the native-file IO
// algorithm and the extraction of image sets from a read list.
TEST_F(TemplateMatching, TheHostFileServices)
{
    // The two properties are independent: a file about to be written does not exist yet, but its
    // parent does, which is the condition for saving. An empty path has neither, while a bare name
    // counts the current directory as its parent.
    struct PathRow
    {
        const char* name;
        std::string path;
        bool exists;
        bool parentExists;
    };
    const PathRow rows[] = {
        {"empty", "", false, false},
        {"the directory", tmp.path().toStdString(), true, true},
        {"a new file in it", path("new.vlo"), false, true},
        {"under a missing directory", path("missing/new.vlo"), false, false},
        {"a bare name", "just-a-name.vlo", false, true},
    };
    for (const PathRow& row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Filesystem::Path(row.path).exists(), row.exists);
        EXPECT_EQ(Filesystem::Path(row.path).parentExists(), row.parentExists);
    }
    EXPECT_EQ(Filesystem::tempDirectory().string(), tmp.path().toStdString());
    // An empty TMPDIR counts as unset and gives "/tmp" instead of an empty directory. The
    // environment is shared by the whole process, so the test's own directory is put back right
    // after the check.
    setenv("TMPDIR", "", 1);
    EXPECT_EQ(Filesystem::tempDirectory().string(), "/tmp");
    setenv("TMPDIR", qPrintable(tmp.path()), 1);

    // An empty list is written as a file of no items, not read.
    VeltranoFileIoAlgorithm emptyWriter{DataList{}};
    emptyWriter.setLocation(path("empty.vlo"));
    emptyWriter.compute();
    EXPECT_EQ(emptyWriter.status(), 0);
    VeltranoFileIoAlgorithm reader;
    reader.setLocation(path("empty.vlo"));
    reader.compute();
    EXPECT_EQ(reader.status(), 0);
    EXPECT_TRUE(reader.takeOutput().empty());
    VeltranoFileIoAlgorithm nowhere;
    // No location has been set, which gives status 1 rather than 0.
    nowhere.compute();
    EXPECT_EQ(nowhere.status(), 1);

    // Image sets come out in order; everything else stays.
    OwningDataList list;
    auto first = std::make_unique<SharedImageSet>("first");
    first->add(std::make_unique<SharedImage>(noise(4, 4, 1)));
    list.add(std::move(first));
    // The sequence stands between the two image sets, so taking both sets out requires going on
    // past an item that stays.
    list.add(std::make_unique<TrackingSequence>("poses"));
    auto second = std::make_unique<SharedImageSet>("second");
    second->add(std::make_unique<SharedImage>(noise(4, 4, 2)));
    list.add(std::move(second));
    // Extraction takes the image sets out of the list, which afterwards holds just the "poses"
    // sequence.
    const auto sets = list.extractAllImages(Data::KIND_ANY, Data::MODALITY_NONE);
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0]->name(), "first");
    EXPECT_EQ(sets[1]->name(), "second");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->name(), "poses");
}

// The algorithm takes exactly one stream of two-dimensional images. Each row changes one
// condition: the number of entries, the kind of image, a data set instead of a stream, or nothing
// at all.
TEST(TemplateMatchingCompatibility, OneTwoDimensionalImageStreamOnly)
{
    ScriptedImageStream a("a");
    ScriptedImageStream b("b");
    ScriptedImageStream volume("volume");
    volume.setKind(Data::KIND_VOLUME);
    SharedImageSet set("plain");
    struct Row
    {
        const char* name;
        DataList data;
        bool compatible;
    };
    const Row rows[] = {
        {"two streams", DataList{&a, &b}, false},
        {"a volume stream", DataList{&volume}, false},
        {"an image set", DataList{&set}, false},
        {"nothing", DataList{}, false},
        {"one image stream", DataList{&a}, true},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ImageTemplateMatchingAlgorithm::createCompatible(row.data), row.compatible);
        Algorithm* created = nullptr;
        EXPECT_EQ(ImageTemplateMatchingAlgorithm::createCompatible(row.data, &created), row.compatible);
        // Takes ownership at once, so the algorithm is freed at the end of the pass whatever the
        // checks give. The raw pointer stays usable for the checks until then.
        std::unique_ptr<Algorithm> owned(created);
        EXPECT_EQ(created != nullptr, row.compatible);
        if (created)
        {
            // The cast is valid because the object was made by this class's own createCompatible.
            // Only the last row gets here, so the stream has to be &a.
            EXPECT_EQ(static_cast<ImageTemplateMatchingAlgorithm*>(created)->stream(), &a);
        }
    }
}

VELTRANO_GUI_TEST_MAIN()
