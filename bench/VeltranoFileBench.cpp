// Saving a recording into the native data file.
// A 1 GB recording (130 frames of 1920x1080 RGBA 8-bit, 1.08 GB; VELTRANO_BENCH_SAVE_FRAMES changes the
// count) is saved by VeltranoFile::save into a file (written as ".part", renamed at the end). Reference: a
// plain write() of the same number of bytes from the same frames' memory into a file in the same directory,
// one call per frame. Each side is timed until its file is closed (neither syncs: both end in the page cache),
// one untimed round of each first (the first gigabyte a process writes lands in page-cache pages the machine has
// not handed out before), then 5 rounds each, interleaved; the medians are compared.
// Goal: save throughput >= 0.8 x write(). Also printed: the save's peak resident memory beyond the recording
// (VmHWM after the save minus VmRSS before it, the peak reset through /proc/self/clear_refs); goal < 64 MB.
#include "Host/file/VeltranoFile.h"

#include "Host/image/MemImage.h"
#include "Host/image/SharedImage.h"
#include "Host/image/SharedImageSet.h"
#include "bench/BenchSupport.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{
    using namespace Veltrano;
    using Bench::Clock;
    constexpr int kRounds = 5;

    int frameCount()
    {
        const char* value = std::getenv("VELTRANO_BENCH_SAVE_FRAMES");
        const int n = value ? std::atoi(value) : 0;
        return n > 0 ? n : 130;
    }

    // VmRSS or VmHWM of this process, in bytes.
    uint64_t statusBytes(const std::string& name)
    {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind(name + ":", 0) == 0)
            {
                std::istringstream fields(line.substr(name.size() + 1));
                uint64_t kibibytes = 0;
                fields >> kibibytes;
                return kibibytes * 1024;
            }
        return 0;
    }

    bool resetPeak()
    {
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5" << std::flush;
        return clear.good();
    }

    // A plain write() of `total` bytes: every frame's pixels, then the rest from a zeroed block.
    double writeReferenceNs(const std::string& path, const SharedImageSet& set, uint64_t total)
    {
        const auto t0 = Clock::now();
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0)
            return 0.0;
        uint64_t written = 0;
        auto put = [&](const void* data, size_t count)
        {
            const auto* p = static_cast<const char*>(data);
            while (count > 0)
            {
                const ssize_t n = ::write(fd, p, count);
                if (n <= 0)
                    return;
                p += n;
                count -= static_cast<size_t>(n);
                written += static_cast<uint64_t>(n);
            }
        };
        for (const auto& image : set.images())
            put(image->mem()->rawPointer(), image->mem()->storageSize());
        const std::vector<char> rest(static_cast<size_t>(total - written));
        put(rest.data(), rest.size());
        ::close(fd);
        return Bench::nanoseconds(t0, Clock::now());
    }

    void BM_VeltranoFile_SaveRecording(benchmark::State& state)
    {
        const int frames = frameCount();
        SharedImageSet set("Recording");
        const ImageDescriptor d(PixelType::UByte, 1920, 1080, 1, 4);
        for (int i = 0; i < frames; ++i)
        {
            std::shared_ptr<MemImage> mem = MemImage::create(d);
            std::memset(mem->rawPointer(), i + 1, mem->storageSize());
            set.add(std::make_shared<SharedImage>(std::shared_ptr<Image>(std::move(mem))));
            set.setTimestamp(i / 30.0, i);
        }
        const auto dir = std::filesystem::temp_directory_path() / ("veltrano-file-bench-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        const std::string ours = (dir / "recording.vlo").string();
        const std::string reference = (dir / "reference.bin").string();

        std::vector<double> saveNs, writeNs;
        uint64_t size = 0, peakExtra = 0;
        bool peakKnown = true;
        for (auto _ : state)
        {
            for (int round = 0; round <= kRounds; ++round)
            {
                peakKnown = resetPeak() && peakKnown;
                const uint64_t before = statusBytes("VmRSS");
                const auto t0 = Clock::now();
                if (!VeltranoFile(ours).save({&set}))
                {
                    state.SkipWithError("the save failed");
                    return;
                }
                const double ns = Bench::nanoseconds(t0, Clock::now());
                const uint64_t peak = statusBytes("VmHWM");
                if (peak > before)
                    peakExtra = std::max(peakExtra, peak - before);
                size = std::filesystem::file_size(ours);
                std::filesystem::remove(ours);
                const double referenceNs = writeReferenceNs(reference, set, size);
                std::filesystem::remove(reference);
                if (round > 0)
                {
                    saveNs.push_back(ns);
                    writeNs.push_back(referenceNs);
                }
            }
        }
        std::filesystem::remove_all(dir);
        const double save = Bench::median(saveNs), write = Bench::median(writeNs);
        state.counters["file_MB"] = static_cast<double>(size) / 1e6;
        state.counters["save_MBps"] = static_cast<double>(size) / save * 1e3;
        state.counters["write_MBps"] = static_cast<double>(size) / write * 1e3;
        state.counters["save_vs_write_throughput"] = write / save;
        state.counters["peak_extra_MB"] = peakKnown ? static_cast<double>(peakExtra) / 1e6 : -1.0;
    }
    BENCHMARK(BM_VeltranoFile_SaveRecording)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK_MAIN();
