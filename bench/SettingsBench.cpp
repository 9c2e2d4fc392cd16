// Reading a settings group of many keys, against its reference in the same run.
// BM_SettingsLoad/<keys>: GlobalSettings::load of a group holding `keys` stored keys (20k and 80k) into a
// settings object, against the INI reader alone over the same file (open, enter the group, read every
// value as text). "ratio" is ours over the reference: it stays near the same small number at both sizes
// when loading is linear in the number of keys, and "per_key_ns" stays flat from 20k to 80k.
#include "Host/config/Configurable.h"
#include "Host/config/GlobalSettings.h"
#include "Host/config/Parameter.h"

#include "bench/BenchSupport.h"

#include <QSettings>
#include <QString>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <string>

using namespace Veltrano;

namespace
{
    using Bench::Clock;
    using Bench::nanoseconds;

    struct BigSettings : Configurable
    {
        Parameter<int> first{"key0", 0, this};
        Parameter<int> last{"key_last", 0, this};
    };

    void BM_SettingsLoad(benchmark::State& state)
    {
        const int keys = static_cast<int>(state.range(0));
        QTemporaryDir directory;
        GlobalSettings::setLocation(directory.path().toStdString());
        const QString file = QString::fromStdString(GlobalSettings::settingsFilePath());
        {
            QSettings writer(file, QSettings::IniFormat);
            writer.beginGroup("Big");
            for (int i = 0; i < keys; ++i)
                writer.setValue(QString("key%1").arg(i), i);
            writer.setValue("key_last", keys);
            writer.endGroup();
            writer.sync();
        }

        double oursNs = 0;
        double referenceNs = 0;
        int loaded = 0;
        for (auto _ : state)
        {
            const auto t0 = Clock::now();
            BigSettings settings;
            GlobalSettings::load("Big", &settings);
            loaded = settings.last.value();
            const auto t1 = Clock::now();
            QSettings reader(file, QSettings::IniFormat);
            reader.beginGroup("Big");
            size_t characters = 0;
            for (const QString& key : reader.childKeys())
                characters += static_cast<size_t>(reader.value(key).toString().toStdString().size());
            reader.endGroup();
            benchmark::DoNotOptimize(characters);
            const auto t2 = Clock::now();
            oursNs += nanoseconds(t0, t1);
            referenceNs += nanoseconds(t1, t2);
        }
        const double runs = static_cast<double>(state.iterations());
        state.counters["load_ms"] = oursNs / runs * 1e-6;
        state.counters["reader_ms"] = referenceNs / runs * 1e-6;
        state.counters["per_key_ns"] = oursNs / runs / (keys + 1);
        state.counters["ratio"] = referenceNs > 0 ? oursNs / referenceNs : 0.0;
        if (loaded != keys)
            state.SkipWithError("the group did not load");
        GlobalSettings::setLocation("");
    }
    BENCHMARK(BM_SettingsLoad)->ArgName("keys")->Arg(20000)->Arg(80000)->Unit(benchmark::kMillisecond)->Iterations(5);
} // namespace

BENCHMARK_MAIN();
