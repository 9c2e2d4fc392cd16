// Configuration records and parameters: the text form round trip, the conversions readers rely on, change
// signals only on real changes, former names, values read on one thread while another writes them, and the rules a
// parameter keeps (its range, its choices, no empty value).
#include "Host/config/Properties.h"
#include "Host/config/Configurable.h"
#include "Host/config/Parameter.h"
#include "Host/core/LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>

using namespace Veltrano;

namespace
{
    const double inf = std::numeric_limits<double>::infinity();
    const double notANumber = std::numeric_limits<double>::quiet_NaN();

    Eigen::Matrix4d someMatrix()
    {
        Eigen::Matrix4d m;
        for (int i = 0; i < 16; ++i)
            m.data()[i] = 0.1 * i - 0.75;
        return m;
    }
}

TEST(Properties, TextRoundTrip)
{
    // Each row builds a record; its text form must read back into an equal record. The rows cover every value
    // type, texts that need escapes or are not ASCII, non-finite numbers, defaults, type hints, attributes of
    // the record and of parameters, and nested sub-records.
    struct Row
    {
        const char* name;
        std::function<void(Properties&)> fill;
    };
    const Row rows[] = {
        {"empty record", [](Properties&) {}},
        {"every value type",
         [](Properties& p) {
             p.setParam("b", true);
             p.setParam("f", false);
             p.setParam("i", -42);
             p.setParam("imin", std::numeric_limits<int>::min());
             p.setParam("u", std::numeric_limits<uint64_t>::max());
             p.setParam("d", 0.1);
             p.setParam("tiny", 4.9e-324);
             p.setParam("negzero", -0.0);
             p.setParam("s", std::string("text"));
             p.setParam("v2", Eigen::Vector2d(1.5, -2));
             p.setParam("v3", Eigen::Vector3d(1e300, -1e-300, 3));
             p.setParam("m", someMatrix());
             p.setParam("none", std::optional<int>());
             p.setParam("some", std::optional<int>(3));
         }},
        {"texts",
         [](Properties& p) {
             p.setParam("empty", std::string());
             p.setParam("utf8", std::string("Größe µm – 超音波"));
             p.setParam("escapes", std::string("quote \" backslash \\ newline \n tab \t cr \r bell \a del \x7f"));
             p.setParam("braces", std::string("} { properties \"x\""));
             p.setParam("", std::string("empty key"));
         }},
        {"non-finite numbers",
         [](Properties& p) {
             p.setParam("nan", notANumber);
             p.setParam("inf", inf);
             p.setParam("minf", -inf);
             p.setParam("v", Eigen::Vector3d(notANumber, inf, -inf));
         }},
        {"defaults and type hints",
         [](Properties& p) {
             p.setParam("speed", 2.5, 5.0);
             p.setParam("mode", 1, 0);
             p.setParamType("mode", 8);
             p.setParam("path", std::string("/tmp"), std::string(""));
         }},
        {"attributes",
         [](Properties& p) {
             p.setAttribute("label", "Stream");
             p.setAttribute("", "");
             p.setParam("mode", 2);
             p.setParamAttributes("mode", {{"label", "Mode"}, {"values", "A, B, C"}});
             p.setParamAttribute("orphan", "tooltip", "an attribute without a value");
         }},
        {"nested records",
         [](Properties& p) {
             p.setName("Root \"record\"");
             Properties* a = p.addSubProperties("A");
             a->setParam("x", 1);
             Properties* b = a->addSubProperties("B");
             b->setParam("y", std::string("deep"));
             b->addSubProperties("C")->setAttribute("k", "v");
             p.addSubProperties("A")->setParam("x", 2);  // same name twice, order kept
             p.addSubProperties("Empty");
         }},
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        Properties record("record");
        row.fill(record);
        const std::string text = record.toText();
        const std::optional<Properties> back = Properties::fromText(text);
        ASSERT_TRUE(back.has_value()) << text;
        EXPECT_EQ(*back, record) << text;
        EXPECT_EQ(back->toText(), text);
    }
}

TEST(Properties, TextThatDoesNotParseGivesNothing)
{
    Properties good("r");
    good.setParam("a", 1);
    const std::string text = good.toText();
    const std::string rows[] = {
        "",
        "properties",
        "properties \"r\" {",
        text.substr(0, text.size() - 2),
        text + "}",
        text + "properties \"second\" { }",
        "properties \"r\" { param \"a\" int }",
        "properties \"r\" { param \"a\" int 99999999999 }",
        "properties \"r\" { param \"a\" uint64 -1 }",
        "properties \"r\" { param \"a\" bool yes }",
        "properties \"r\" { param \"a\" vec3 1 2 }",
        "properties \"r\" { param \"a\" double 1.5x }",
        "properties \"r\" { param \"a\" string \"unterminated }",
        "properties \"r\" { param \"a\" string \"bad \\q escape\" }",
        "properties \"r\" { unknown \"a\" }",
        std::string(2000, '{'),
    };
    // Nesting deeper than the parser allows is refused rather than recursed into.
    std::string deep;
    for (int i = 0; i < 300; ++i)
        deep += "properties \"n\" { ";
    deep += std::string(300, '}');
    EXPECT_FALSE(Properties::fromText(deep).has_value());
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row);
        EXPECT_FALSE(Properties::fromText(row).has_value());
    }
}

TEST(Properties, ParamConvertsToTheTypeRead)
{
    Properties p;
    p.setParam("port", 18944);
    p.setParam("timeout", 5);
    p.setParam("textNumber", std::string("2.5"));
    p.setParam("textInt", std::string("-7"));
    p.setParam("negative", -1);
    p.setParam("big", 70000);
    p.setParam("fraction", 1.5);
    p.setParam("flag", std::string("true"));
    p.setParam("vector", std::string("1 2 3"));
    p.setParam("none", std::optional<int>());

    uint16_t port = 0;
    EXPECT_TRUE(p.param("port", port));
    EXPECT_EQ(port, 18944);
    double timeout = 0;
    EXPECT_TRUE(p.param("timeout", timeout));
    EXPECT_EQ(timeout, 5.0);
    double fromText = 0;
    EXPECT_TRUE(p.param("textNumber", fromText));
    EXPECT_EQ(fromText, 2.5);
    int fromTextInt = 0;
    EXPECT_TRUE(p.param("textInt", fromTextInt));
    EXPECT_EQ(fromTextInt, -7);
    bool flag = false;
    EXPECT_TRUE(p.param("flag", flag));
    EXPECT_TRUE(flag);
    Eigen::Vector3d v;
    EXPECT_TRUE(p.param("vector", v));
    EXPECT_EQ(v, Eigen::Vector3d(1, 2, 3));
    std::optional<int> none = 5;
    EXPECT_TRUE(p.param("none", none));
    EXPECT_FALSE(none.has_value());
    std::string text;
    EXPECT_TRUE(p.param("fraction", text));
    EXPECT_EQ(text, "1.5");

    // Refused conversions leave the target untouched.
    uint16_t untouched = 123;
    EXPECT_FALSE(p.param("negative", untouched));
    EXPECT_FALSE(p.param("big", untouched));
    EXPECT_FALSE(p.param("missing", untouched));
    EXPECT_EQ(untouched, 123);
    int notInteger = 9;
    EXPECT_FALSE(p.param("fraction", notInteger));
    EXPECT_EQ(notInteger, 9);
    Eigen::Vector2d wrongSize(0, 0);
    EXPECT_FALSE(p.param("vector", wrongSize));
}

TEST(Properties, SubRecordsCopyAndMerge)
{
    Properties p("p");
    EXPECT_TRUE(p.isEmpty());
    EXPECT_EQ(p.addSubProperties(""), nullptr);
    EXPECT_EQ(p.subProperties("S"), nullptr);
    Properties* s = p.subProperties("S", true);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(p.subProperties("S", true), s);
    s->setParam("a", 1);
    EXPECT_FALSE(p.isEmpty());

    Properties copy(p);
    copy.subProperties("S")->setParam("a", 2);
    int a = 0;
    EXPECT_TRUE(p.subProperties("S")->param("a", a));
    EXPECT_EQ(a, 1) << "copies are deep";

    Properties merged("m");
    merged.setParam("a", 5);
    merged.setParam("keep", 1);
    Properties other;
    other.setParam("a", 6);
    other.addSubProperties("X");
    merged.copyFrom(other);
    EXPECT_TRUE(merged.param("a", a));
    EXPECT_EQ(a, 6);
    EXPECT_TRUE(merged.hasParam("keep"));
    EXPECT_EQ(merged.subProperties().size(), 1u);
    merged.clear();
    EXPECT_TRUE(merged.isEmpty());
    EXPECT_EQ(merged.name(), "m");
}

TEST(Properties, PathKeysAddressSubRecords)
{
    Properties p("p");
    p.setParam("Roi/x", 10);
    p.setParam("top", 1);
    ASSERT_NE(p.subProperties("Roi"), nullptr) << "made on the way";
    EXPECT_EQ(p.params(), std::vector<std::string>{"top"});
    int v = 0;
    EXPECT_TRUE(p.subProperties("Roi")->param("x", v));
    EXPECT_EQ(v, 10);
    EXPECT_TRUE(p.hasParam("Roi/x"));
    EXPECT_FALSE(p.hasParam("Roi/y"));
    EXPECT_FALSE(p.hasParam("Other/x"));

    // Two sub-records of one name: writing goes to the first, reading takes the first that has the key.
    Properties* second = p.addSubProperties("Roi");
    second->setParam("y", 7);
    p.setParam("Roi/x", 12);
    EXPECT_TRUE(p.param("Roi/x", v));
    EXPECT_EQ(v, 12);
    EXPECT_TRUE(p.param("Roi/y", v));
    EXPECT_EQ(v, 7);
    EXPECT_FALSE(second->hasParam("x"));
    EXPECT_EQ(p.subPropertiesAll("Roi"), (std::vector<Properties*>{p.subProperties("Roi"), second}));

    // Deeper paths, and paths that name nothing.
    p.setParam("A/B/c", std::string("deep"));
    std::string text;
    EXPECT_TRUE(p.param("A/B/c", text));
    EXPECT_EQ(text, "deep");
    ASSERT_EQ(p.subPropertiesAll("A/B").size(), 1u);
    EXPECT_EQ(p.subPropertiesAll("A/B").front()->name(), "B");
    EXPECT_TRUE(p.subPropertiesAll("A/C").empty());
    EXPECT_TRUE(p.subPropertiesAll("").empty());
    EXPECT_TRUE(p.subPropertiesAll("Nowhere").empty());

    // The text form and copies keep keys exactly as stored.
    Properties literal;
    literal.setEntry("a/b", 3);
    EXPECT_TRUE(literal.subProperties().empty());
    auto parsed = Properties::fromText(literal.toText());
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->params(), std::vector<std::string>{"a/b"});
    EXPECT_TRUE(parsed->subProperties().empty());
    Properties merged;
    merged.copyFrom(literal);
    EXPECT_EQ(merged.params(), std::vector<std::string>{"a/b"});
    auto roundTrip = Properties::fromText(p.toText());
    ASSERT_TRUE(roundTrip.has_value());
    EXPECT_EQ(*roundTrip, p);
}

namespace
{
    class Settings : public Configurable
    {
    public:
        Parameter<double> speed{"speed", 5.0, this};
        Parameter<int> count{"count", 1, this};
        Parameter<std::string> label{"label", "none", this};
    };
}

TEST(Parameter, ChangeSignalsOnlyOnRealChanges)
{
    Settings s;
    int speedChanges = 0, anyChanges = 0;
    s.speed.signalValueChanged.connect([&] { ++speedChanges; });
    s.signalParametersChanged.connect([&] { ++anyChanges; });

    EXPECT_FALSE(s.speed.setValue(5.0));
    EXPECT_EQ(anyChanges, 0);
    s.speed = 7.0;
    EXPECT_EQ(speedChanges, 1);
    EXPECT_EQ(anyChanges, 1);

    Properties record;
    record.setParam("speed", 7);  // an int read as double: equal, no change
    record.setParam("count", 3);
    s.configure(&record);
    EXPECT_EQ(speedChanges, 1);
    EXPECT_EQ(anyChanges, 2);
    EXPECT_EQ(s.count.value(), 3);

    s.configureDefaults();
    EXPECT_EQ(s.speed.value(), 5.0);
    EXPECT_EQ(s.count.value(), 1);
    EXPECT_EQ(anyChanges, 4);

    s.configure(nullptr);
    s.configuration(nullptr);
}

TEST(Parameter, ConfigurationWritesRegistrationOrderDefaultsAndAttributes)
{
    Settings s;
    s.speed.setLabel("Speed");
    s.count.setChoices({{1, "One"}, {4, "Four"}});
    s.count = 4;
    Properties record;
    s.configuration(&record);
    EXPECT_EQ(record.params(), (std::vector<std::string>{"speed", "count", "label"}));
    EXPECT_EQ(record.paramAttributes("speed").at("label"), "Speed");
    EXPECT_EQ(record.paramType("count"), 8);
    ASSERT_TRUE(record.defaultValue("count").has_value());
    EXPECT_EQ(std::get<int>(*record.defaultValue("count")), 1);

    Settings other;
    other.configure(&record);
    EXPECT_EQ(other.count.value(), 4);

    // Assignment copies values by parameter.
    Settings third;
    third = s;
    EXPECT_EQ(third.count.value(), 4);
    EXPECT_EQ(third.speed.label(), "Speed");
}

TEST(Parameter, FormerNamesAreReadWithAWarning)
{
    Settings s;
    s.count.addAlternativeName("number");
    s.count.addAlternativeName("amount");
    Properties record;
    record.setParam("amount", 9);
    record.setParam("number", 8);
    LogCapture log;
    s.configure(&record);
    EXPECT_EQ(s.count.value(), 8);
    EXPECT_EQ(log.count(3, "Core.Parameter", "Using deprecated parameter name 'number'. Please use: 'count' instead."), 1);
    EXPECT_EQ(log.records().size(), 1u);
}

TEST(Parameter, WorkersNeverSeeATornValue)
{
    // The GUI thread writes texts of different lengths while a worker reads: every read is one of them.
    Parameter<std::string> text("text", std::string(100, 'a'));
    Parameter<Eigen::Vector3d> vector("vector", Eigen::Vector3d::Zero());
    std::atomic<bool> done{false};
    auto reader = std::async(std::launch::async, [&] {
        int bad = 0;
        while (!done.load())
        {
            const std::string t = text.value();
            if (t != std::string(100, 'a') && t != std::string(3, 'b'))
                ++bad;
            const Eigen::Vector3d v = vector.value();
            if (v.x() != v.y() || v.y() != v.z())
                ++bad;
        }
        return bad;
    });
    for (int i = 0; i < 20000; ++i)
    {
        text.setValue(i % 2 ? std::string(3, 'b') : std::string(100, 'a'));
        vector.setValue(Eigen::Vector3d::Constant(i));
    }
    done = true;
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(reader.get(), 0);
}

namespace
{
    enum class Mode
    {
        A,
        B,
        C
    };

    // Every parameter type a configurable object uses, written to a record and read into a second object.
    class AllTypes : public Configurable
    {
    public:
        Parameter<bool> flag{"flag", false, this};
        Parameter<int> number{"number", -1, this};
        Parameter<uint64_t> big{"big", 0, this};
        Parameter<double> real{"real", 0.5, this};
        Parameter<std::string> text{"text", "", this};
        Parameter<Eigen::Vector3d> vector{"vector", Eigen::Vector3d::Zero(), this};
        Parameter<Mode> mode{"mode", Mode::A, this};
        Parameter<std::optional<int>> limit{"limit", std::nullopt, this};
    };
}

TEST(Parameter, EveryTypeSurvivesARecordAndItsText)
{
    AllTypes source;
    source.flag = true;
    source.number = 42;
    source.big = std::numeric_limits<uint64_t>::max();
    source.real = -inf;
    source.text = "Größe";
    source.vector = Eigen::Vector3d(1, 2, 3);
    source.mode = Mode::C;
    source.limit = std::optional<int>(7);
    Properties record("AllTypes");
    source.configuration(&record);
    const auto back = Properties::fromText(record.toText());
    ASSERT_TRUE(back.has_value());

    AllTypes target;
    target.configure(&*back);
    EXPECT_TRUE(target.flag.value());
    EXPECT_EQ(target.number.value(), 42);
    EXPECT_EQ(target.big.value(), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(target.real.value(), -inf);
    EXPECT_EQ(target.text.value(), "Größe");
    EXPECT_EQ(target.vector.value(), Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(target.mode.value(), Mode::C);
    EXPECT_EQ(target.limit.value(), std::optional<int>(7));

    // An empty optional is written as the explicitly empty value and read back as empty.
    source.limit = std::optional<int>();
    source.configuration(&record);
    target.configure(&record);
    EXPECT_FALSE(target.limit.value().has_value());
}

TEST(Parameter, AnEnumerationAssignedFromAnotherAnnouncesEveryTime)
{
    AllTypes a, b;
    int modeChanges = 0, numberChanges = 0;
    a.mode.signalValueChanged.connect([&] { ++modeChanges; });
    a.number.signalValueChanged.connect([&] { ++numberChanges; });
    a.mode = b.mode;
    a.number = b.number;
    EXPECT_EQ(modeChanges, 1) << "an enumeration announces an assignment from another parameter, changed or not";
    EXPECT_EQ(numberChanges, 0);
}

// A range is kept by the parameter itself, before anything hears of the change: every slot, one connected before
// the range was given too, hears only the value held, and a value set back gives one warning.
TEST(ParameterRange, ASetBackValueIsTheOnlyOneAnnounced)
{
    Parameter<int> count("count", 5);
    std::vector<int> early;
    std::vector<int> late;
    count.signalValueChanged.connect([&] { early.push_back(count.value()); });
    count.setRange(1, 9);
    count.signalValueChanged.connect([&] { late.push_back(count.value()); });
    EXPECT_EQ(count.attribute("min"), std::optional<std::string>("1"));
    EXPECT_EQ(count.attribute("max"), std::optional<std::string>("9"));

    LogCapture log(3);
    struct Row
    {
        int given;
        int held;
        bool changed;
        const char* warning; // empty: none
    };
    const Row rows[] = {{12, 9, true, "'count' 12 is outside 1 to 9; using 9."},
                        {10, 9, false, "'count' 10 is outside 1 to 9; using 9."},
                        {-3, 1, true, "'count' -3 is outside 1 to 9; using 1."},
                        {4, 4, true, ""},
                        {9, 9, true, ""}};
    std::vector<int> announced;
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.given);
        EXPECT_EQ(count.setValue(row.given), row.changed);
        EXPECT_EQ(count.value(), row.held);
        if (row.changed)
            announced.push_back(row.held);
        if (*row.warning)
        {
            EXPECT_EQ(log.count(3, "Core.Parameter", row.warning), 1);
        }
    }
    EXPECT_EQ(early, announced);
    EXPECT_EQ(late, announced);
    EXPECT_EQ(log.recordsAtLeast(3).size(), 3u);

    // Through a record, as the settings file or a job hands it over, the same.
    Properties record;
    record.setParam("count", 1000);
    count.configure(record);
    EXPECT_EQ(count.value(), 9);
    EXPECT_EQ(late.back(), 9);
}

// Every kind with a range: NaN goes to the lower end, a vector is kept element by element, an optional whole
// number without a value stays without one; a value held outside when the range is given is set back at once, and
// a copy keeps the range.
TEST(ParameterRange, EveryKindKeepsItsRange)
{
    LogCapture log(3);
    Parameter<double> rate("rate", 2000.0);
    rate.setRange(0.5, 1000.0);
    EXPECT_EQ(rate.value(), 1000.0) << "set back as the range is given";
    rate.setValue(notANumber);
    EXPECT_EQ(rate.value(), 0.5);
    rate.setValue(-inf);
    EXPECT_EQ(rate.value(), 0.5);
    rate.setValue(0.75);
    EXPECT_EQ(rate.value(), 0.75);
    EXPECT_EQ(log.count(3, "Core.Parameter", "'rate' nan is outside 0.5 to 1000; using 0.5."), 1);

    Parameter<Eigen::Vector3d> spacing("spacing", Eigen::Vector3d::Ones());
    spacing.setRange(0.001, 100.0);
    spacing.setValue(Eigen::Vector3d(0, 5, 1e308));
    EXPECT_EQ(spacing.value(), Eigen::Vector3d(0.001, 5, 100));
    EXPECT_EQ(log.count(3, "Core.Parameter", "'spacing' 0 5 1e+308 is outside 0.001 to 100; using 0.001 5 100."), 1);
    EXPECT_EQ(spacing.refusal("0.5 0.5 0.5"), std::nullopt);
    EXPECT_EQ(spacing.refusal("0 0 0").value_or(""),
              "\"spacing\" takes 3 numbers separated by blanks, each from 0.001 to 100, not \"0 0 0\"");
    EXPECT_TRUE(spacing.refusal("1 1 1e308").has_value());
    EXPECT_TRUE(spacing.refusal("-1 -1 -1").has_value());

    Parameter<std::optional<int>> limit("limit", std::nullopt);
    limit.setRange(-1, 99);
    limit.setValue(std::nullopt);
    EXPECT_EQ(limit.value(), std::nullopt);
    limit.setValue(500);
    EXPECT_EQ(limit.value(), std::optional<int>(99));
    EXPECT_EQ(limit.refusal("100").has_value(), true);
    EXPECT_EQ(limit.refusal("-1"), std::nullopt);

    Parameter<double> copy("rate", 0.0);
    copy = rate;
    copy.setValue(5000.0);
    EXPECT_EQ(copy.value(), 1000.0) << "the copy keeps the range";
}

// Writers set values far outside the range while workers read: no read, and no slot, ever sees one outside.
TEST(ParameterRange, NoThreadSeesAValueOutsideTheRange)
{
    LogCapture log(5); // the warnings of this many set-backs stay out of the test's output
    Parameter<double> rate("rate", 30.0);
    rate.setRange(0.0, 1000.0);
    std::atomic<int> outsideInSlots{0};
    rate.signalValueChanged.connect([&] {
        const double v = rate.value();
        if (!(v >= 0.0 && v <= 1000.0))
            ++outsideInSlots;
    });
    std::atomic<bool> done{false};
    auto reader = std::async(std::launch::async, [&] {
        int outside = 0;
        while (!done.load())
        {
            const double v = rate.value();
            if (!(v >= 0.0 && v <= 1000.0))
                ++outside;
        }
        return outside;
    });
    auto writer = std::async(std::launch::async, [&] {
        for (int i = 0; i < 5000; ++i)
            rate.setValue(i % 3 == 0 ? 1e9 : i % 3 == 1 ? -5.0 : notANumber);
    });
    for (int i = 0; i < 5000; ++i)
        rate.setValue(i % 2 ? 2000.0 : 500.0);
    ASSERT_EQ(writer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    done = true;
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(reader.get(), 0);
    EXPECT_EQ(outsideInSlots.load(), 0);
}

namespace
{
    // A parameter of every kind that has choices, by position (an enumeration), by key (a whole number) and as
    // texts, and a text and a path that take no empty value.
    class Chosen : public Configurable
    {
    public:
        Chosen()
        {
            mode.setChoices({{Mode::A, "Slow"}, {Mode::B, "Fast"}, {Mode::C, "Faster"}});
            level.setChoices({{10, "Low"}, {20, "High"}});
            protocol.setChoices({{"TCP", "TCP"}, {"UDP", "UDP"}});
            host.setNotEmpty();
            folder.setNotEmpty();
        }
        Parameter<Mode> mode{"mode", Mode::B, this};
        Parameter<int> level{"level", 10, this};
        Parameter<std::string> protocol{"protocol", "TCP", this};
        Parameter<std::string> host{"host", "127.0.0.1", this};
        Parameter<Filesystem::Path> folder{"folder", Filesystem::Path("/tmp"), this};
    };
}

// A parameter refuses what its choices or its rule against an empty value exclude, however the value comes (from
// code, or in a record as the settings file and a job hand it over): the value held stays, nothing is announced,
// and one line names the value, what the parameter takes and the value kept. What it refuses is exactly what its
// declaration refuses, so a typed value and a value set by any other way get one verdict.
TEST(ParameterRule, ChoicesAndEmptyValuesAreRefusedHoweverTheyCome)
{
    struct Row
    {
        const char* key;
        const char* given; // as a record holds it
        std::function<void(Chosen&)> set; // the same value from code
        const char* line;  // empty: taken
    };
    const Row rows[] = {
        {"mode", "3", [](Chosen& c) { c.mode = static_cast<Mode>(3); },
         "'mode' 3 is not one of: 0 (Slow), 1 (Fast), 2 (Faster); using 1."},
        {"mode", "-1", [](Chosen& c) { c.mode = static_cast<Mode>(-1); },
         "'mode' -1 is not one of: 0 (Slow), 1 (Fast), 2 (Faster); using 1."},
        {"mode", "2", [](Chosen& c) { c.mode = Mode::C; }, ""},
        {"level", "15", [](Chosen& c) { c.level = 15; }, "'level' 15 is not one of: 10 (Low), 20 (High); using 10."},
        // A position is no key.
        {"level", "1", [](Chosen& c) { c.level = 1; }, "'level' 1 is not one of: 10 (Low), 20 (High); using 10."},
        {"level", "20", [](Chosen& c) { c.level = 20; }, ""},
        {"protocol", "Carrier Pigeon", [](Chosen& c) { c.protocol = std::string("Carrier Pigeon"); },
         "'protocol' Carrier Pigeon is not one of: TCP, UDP; using TCP."},
        {"protocol", "tcp", [](Chosen& c) { c.protocol = std::string("tcp"); },
         "'protocol' tcp is not one of: TCP, UDP; using TCP."},
        {"protocol", "UDP", [](Chosen& c) { c.protocol = std::string("UDP"); }, ""},
        {"host", "", [](Chosen& c) { c.host = std::string(); },
         "'host' is an empty text, which it does not take; using 127.0.0.1."},
        {"host", "localhost", [](Chosen& c) { c.host = std::string("localhost"); }, ""},
        {"folder", "", [](Chosen& c) { c.folder = Filesystem::Path(""); },
         "'folder' is an empty text, which it does not take; using /tmp."},
        {"folder", "/var/tmp", [](Chosen& c) { c.folder = Filesystem::Path("/var/tmp"); }, ""},
    };
    for (const Row& row : rows)
    {
        const bool refused = *row.line != '\0';
        for (const bool fromRecord : {false, true})
        {
            SCOPED_TRACE(std::string(row.key) + "=\"" + row.given + (fromRecord ? "\" in a record" : "\" from code"));
            Chosen chosen;
            EXPECT_EQ(chosen.parameter(row.key)->refusal(row.given).has_value(), refused)
                << "the declaration's verdict";
            Properties before;
            chosen.configuration(&before);
            int announced = 0;
            chosen.signalParametersChanged.connect([&] { ++announced; });
            LogCapture log(3);
            if (fromRecord)
            {
                Properties record;
                record.setValue(row.key, Properties::Value(std::string(row.given)));
                chosen.configure(&record);
            }
            else
                row.set(chosen);
            Properties after;
            chosen.configuration(&after);
            EXPECT_EQ(after == before, refused);
            EXPECT_EQ(announced, refused ? 0 : 1);
            EXPECT_EQ(log.recordsAtLeast(3).size(), refused ? 1u : 0u);
            if (refused)
            {
                EXPECT_EQ(log.count(3, "Core.Parameter", row.line), 1);
            }
        }
    }

    // The rule is the parameter's: a copy holds it, and the declaration says it.
    Chosen chosen;
    Parameter<std::string> copy("protocol", "UDP");
    copy = chosen.protocol;
    LogCapture log(3);
    EXPECT_FALSE(copy.setValue("Carrier Pigeon"));
    EXPECT_EQ(copy.value(), "TCP");
    EXPECT_EQ(copy.typeHint(), 9);
    EXPECT_EQ(copy.attribute("values"), std::optional<std::string>("TCP, UDP"));
    EXPECT_EQ(chosen.host.attribute("notEmpty"), std::optional<std::string>("true"));
    EXPECT_EQ(chosen.mode.typeHint(), 8);
}
