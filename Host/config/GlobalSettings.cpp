// GlobalSettings: values are kept as their text (Properties converts text back to the parameter's type on
// load), so the file stays readable by any INI reader. Only content that is no settings text counts as damage;
// a file or folder that refuses to be read, locked or written is left alone and reported once a run.
#include "Host/config/GlobalSettings.h"

#include "Host/config/Configurable.h"
#include "Host/config/Properties.h"
#include "Host/config/SettingsFile.h"
#include "Host/config/ValueCheck.h"
#include "Host/core/Log.h"
#include "Host/core/String.h"

#include <QFileInfo>
#include <QLockFile>
#include <QString>
#include <QTemporaryDir>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

namespace Veltrano
{
    namespace
    {
        std::mutex g_mutex;
        std::string g_location; // guarded by g_mutex

        std::string directoryLocked()
        {
            if (!g_location.empty())
                return g_location;
            if (const char* env = std::getenv("VELTRANO_SETTINGS_DIR"); env && *env)
                return env;
            // Created on first use and removed at exit; a process without a chosen location keeps its
            // settings to itself.
            static QTemporaryDir temporary;
            return temporary.path().toStdString();
        }

        const char* const kCategory = "GlobalSettings";
        const char* const kFileName = "VeltranoHost.ini";

        QString qt(const std::string& text)
        {
            return QString::fromStdString(text);
        }

        // What this run has said about the settings files (each thing once, as loads and stores repeat with
        // every short-lived settings object), and the values used in place of stored texts that their settings
        // cannot take. Keys are joined by kSeparator: file, group, path.
        std::mutex g_notesMutex;                            // taken after g_mutex, never before
        std::map<std::string, Properties::Value> g_inPlace; // guarded by g_notesMutex

        const char kSeparator = '\n';

        std::string noteKey(const std::string& file, const std::string& group, const std::string& path)
        {
            return file + kSeparator + group + kSeparator + path;
        }

        // A fault of a settings file stays until someone mends the file: every store and load would say it again.
        void warnOnce(const std::string& id, const std::string& message)
        {
            Log::logOnce(3, kCategory, id, message);
        }

        std::string errorText(int error)
        {
            return std::system_category().message(error);
        }

        const char* const kNotStored = "; it is left as it is, and settings changed in this run are not stored";

        // A file this size is no settings file (tens of thousands of keys take a few megabytes).
        constexpr std::uintmax_t kMaximumFileSize = 64u << 20;

        // Another process stores for milliseconds; a lock held longer is reported rather than waited for.
        constexpr int kLockWaitMs = 2000;
        // What this run may still wait for a lock that another process holds: the GUI thread stores with every
        // short-lived settings object, so a lock held for good would freeze it 2 s at every store. A wait that
        // ends with the lock was one for a store that ended and costs nothing: hosts that store often and at
        // once wait for each other many times a run.
        int g_lockWaitLeftMs = kLockWaitMs; // guarded by g_mutex

        // The file a settings path names: a symbolic link (into a dotfiles or synced folder, say) is followed to
        // its target, so that a store replaces the target in its own folder and the link stays. A chain that
        // does not end leaves the path itself, which then fails to open.
        std::string linkTarget(const std::string& path)
        {
            namespace fs = std::filesystem;
            fs::path current = path;
            for (int hop = 0; hop < 40; ++hop)
            {
                std::error_code error;
                if (!fs::is_symlink(fs::symlink_status(current, error)) || error)
                    return current.string();
                const fs::path target = fs::read_symlink(current, error);
                if (error)
                    return current.string();
                current = target.is_absolute() ? target : current.parent_path() / target;
            }
            return path;
        }

        // Why a file its owner cannot write is not rewritten ("it is read-only, mode 0444"); empty for any other
        // file. Its owner made it read-only on purpose, so it stays so also for root, whom access() lets write
        // anything.
        std::string readOnlyMode(const std::string& path)
        {
            struct stat status;
            if (::stat(path.c_str(), &status) != 0 || (status.st_mode & S_IWUSR))
                return std::string();
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
            return std::string("it is read-only, mode ") + mode;
        }

        // Why a settings file that exists cannot be rewritten; empty when it can (or does not exist).
        std::string writeRefusal(const std::string& path)
        {
            if (std::string mode = readOnlyMode(path); !mode.empty())
                return mode;
            if (::access(path.c_str(), W_OK) != 0 && errno != ENOENT)
                return errorText(errno);
            return std::string();
        }

        // A file whose content is no settings text goes aside (to "<file>.unreadable", numbered when that name
        // is taken), so that writing defaults loses nothing. False when it cannot be moved.
        bool moveAside(const std::string& path, const std::string& fault)
        {
            std::string aside = path + ".unreadable";
            for (int n = 2; QFileInfo::exists(qt(aside)); ++n)
                aside = path + ".unreadable." + std::to_string(n);
            if (std::rename(path.c_str(), aside.c_str()) != 0)
            {
                warnOnce(path + kSeparator + "aside",
                         "Settings file '" + path + "' cannot be read (" + fault + ") nor moved aside (" +
                             errorText(errno) + "); it is left as it is, and settings are neither loaded nor stored");
                return false;
            }
            VELTRANO_LOG(3, kCategory,
                         "Settings file '" << path << "' cannot be read (" << fault << "); it is kept as '" << aside
                                           << "' and defaults are used");
            return true;
        }

        // The settings file at `path` as it stands: no file reads as an empty one, damaged content is moved aside
        // first. Null when the file can neither be read nor moved aside: then it is neither loaded nor stored.
        // A file that cannot be opened or read (no permission, an I/O error) is not damaged, and stays.
        struct StoredFile
        {
            std::optional<SettingsFile> file;
            std::string bytes;
        };
        StoredFile readFile(const std::string& path)
        {
            std::error_code error;
            const std::filesystem::file_status status = std::filesystem::status(path, error);
            if (status.type() == std::filesystem::file_type::not_found)
                return {SettingsFile(), std::string()};
            const auto unreadable = [&path](int code) {
                warnOnce(path + kSeparator + "read", "Settings file '" + path + "' cannot be read (" + errorText(code) +
                                                         "); it is left as it is, defaults are used, and settings "
                                                         "changed in this run are not stored");
                return StoredFile();
            };
            if (error)
                return unreadable(error.value());
            if (status.type() != std::filesystem::file_type::regular)
                return moveAside(path, "not a file") ? StoredFile{SettingsFile(), std::string()} : StoredFile();

            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                return unreadable(errno);
            std::string bytes;
            char block[1 << 16];
            for (;;)
            {
                const ssize_t n = ::read(fd, block, sizeof block);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0)
                {
                    const int code = errno;
                    ::close(fd);
                    return unreadable(code);
                }
                if (n == 0)
                    break;
                bytes.append(block, static_cast<size_t>(n));
                if (bytes.size() > kMaximumFileSize)
                    break;
            }
            ::close(fd);
            std::string fault = "larger than " + std::to_string(kMaximumFileSize >> 20) + " MiB";
            std::optional<SettingsFile> file =
                bytes.size() > kMaximumFileSize ? std::nullopt : SettingsFile::parse(bytes, &fault);
            if (file)
                return {std::move(file), std::move(bytes)};
            if (const std::string readOnly = readOnlyMode(path); !readOnly.empty())
            {
                // Moving it aside and writing defaults would undo what the user made read-only.
                warnOnce(path + kSeparator + "aside", "Settings file '" + path + "' cannot be read (" + fault +
                                                          ") and " + readOnly +
                                                          "; it is left as it is, and settings are "
                                                          "neither loaded nor stored");
                return StoredFile();
            }
            return moveAside(path, fault) ? StoredFile{SettingsFile(), std::string()} : StoredFile();
        }

        // Why the folder takes no file: the error of creating and filling a small probe file, or empty when
        // that works.
        std::string writeFault(const std::string& directory)
        {
            std::string name = directory + "/.VeltranoHost.ini.probe-XXXXXX";
            const int fd = ::mkstemp(name.data());
            if (fd < 0)
                return errorText(errno);
            std::string fault;
            const char block[4096] = {};
            const ssize_t written = ::write(fd, block, sizeof block);
            if (written < 0 || ::fsync(fd) != 0)
                fault = errorText(errno);
            else if (written != static_cast<ssize_t>(sizeof block))
                fault = errorText(ENOSPC);
            ::close(fd);
            ::unlink(name.c_str());
            return fault;
        }

        // Writes the bytes to a new file beside `path` and renames it over `path`, so that a full disk or a crash
        // leaves the old file whole. Every write is checked unbuffered: Qt's QSaveFile (5.15) commits a file
        // whose buffered tail found no room. Empty on success, else why it failed (the new file is removed).
        std::string replaceFile(const std::string& path, const std::string& bytes)
        {
            static unsigned counter = 0; // under g_mutex
            const std::string temporary =
                path + ".new-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
            const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0)
                return errorText(errno);
            // Held while the file is written, as a lock file's holder holds it: a store that finds this file
            // unheld knows its writer is gone (see removeLeftNewFiles).
            ::flock(fd, LOCK_EX | LOCK_NB);
            struct stat existing;
            if (::stat(path.c_str(), &existing) == 0)
            {
                // Root storing a user's file hands the new one back to that user, whose own runs can then write
                // it again; anyone else cannot, and the new file is theirs, as an editor's would be.
                if (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid())
                {
                    [[maybe_unused]] const int given = ::fchown(fd, existing.st_uid, existing.st_gid);
                }
                ::fchmod(fd, existing.st_mode & 07777);
            }
            std::string fault;
            for (size_t done = 0; done < bytes.size() && fault.empty();)
            {
                const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
                if (n > 0)
                    done += static_cast<size_t>(n);
                else if (n == 0 || errno != EINTR)
                    fault = errorText(n == 0 ? ENOSPC : errno);
            }
            if (fault.empty() && ::fsync(fd) != 0)
                fault = errorText(errno);
            if (::close(fd) != 0 && fault.empty())
                fault = errorText(errno);
            if (fault.empty() && ::rename(temporary.c_str(), path.c_str()) != 0)
                fault = errorText(errno);
            if (!fault.empty())
                ::unlink(temporary.c_str());
            return fault;
        }

        // Why the lock of the settings file was not taken.
        std::string lockFault(const QLockFile& lock, const std::string& lockPath, const std::string& directory)
        {
            if (lock.error() == QLockFile::LockFailedError)
            {
                qint64 pid = 0;
                QString host;
                QString application;
                if (lock.getLockInfo(&pid, &host, &application))
                    return "another program (" + application.toStdString() + ", process " + std::to_string(pid) +
                           " on " + host.toStdString() + ") holds its lock '" + lockPath + "'";
                return "another program holds its lock '" + lockPath + "'";
            }
            const std::string fault = writeFault(directory);
            return fault.empty() ? "its lock '" + lockPath + "' cannot be created" : fault;
        }

        enum class LockHolder
        {
            Live,   // a process holds the lock
            None,   // the file is there and nobody holds it
            Gone,   // there is no file
            Unknown // the file system cannot tell
        };

        // Who holds the lock file. QLockFile keeps a flock on it from just after creating it until it has removed
        // it, so a file nobody holds a flock on was left by a process that ended (killed while it stored, it
        // leaves the file empty, cut short or naming itself), whatever its text says.
        LockHolder lockHolder(const std::string& lockPath)
        {
            const int fd = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                return errno == ENOENT ? LockHolder::Gone : LockHolder::Unknown;
            LockHolder holder = LockHolder::Unknown;
            if (::flock(fd, LOCK_SH | LOCK_NB) == 0)
                holder = LockHolder::None;
            else if (errno == EWOULDBLOCK)
                holder = LockHolder::Live;
            ::close(fd);
            return holder;
        }

        // Whether the name of the lock file is taken by something a lock cannot be made of (a folder, a pipe),
        // which would make every store wait in vain. Judged by what one open finds: another process creates and
        // removes its lock file all the time, so two looks at the name may see two different things (there,
        // then gone). A symbolic link is not followed; the takeover of a lock that nobody holds removes it like
        // any stale lock file.
        bool lockNameTaken(const std::string& lockPath)
        {
            const int fd = ::open(lockPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0)
                return errno == ENXIO; // a socket
            struct stat status;
            const bool taken = ::fstat(fd, &status) == 0 && !S_ISREG(status.st_mode);
            ::close(fd);
            return taken;
        }

        // Whether a process with this id runs here (another user's counts too).
        bool processRuns(long long pid)
        {
            return pid > 0 && pid <= std::numeric_limits<pid_t>::max() &&
                   (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
        }

        // Removes the new files of `target` (`<name>.new-<pid>-<n>`, see replaceFile) that stores killed before
        // their rename left beside it: each a full copy of the settings, which nothing else would ever remove.
        // Called under the file's lock, which a store holds from before its new file exists until after its
        // rename, so no such file belongs to a store under way; even so one goes only when it is stale as a lock
        // file is (nobody holds its flock) and the process its name gives runs no more. Once a run per file: the
        // files left are those of runs before.
        void removeLeftNewFiles(const std::string& target)
        {
            static std::set<std::string> swept; // under g_mutex
            if (!swept.insert(target).second)
                return;
            namespace fs = std::filesystem;
            const fs::path path(target);
            const std::string prefix = path.filename().string() + ".new-";
            std::error_code error;
            fs::directory_iterator entries(path.parent_path().empty() ? fs::path(".") : path.parent_path(), error);
            for (; !error && entries != fs::directory_iterator(); entries.increment(error))
            {
                const std::string name = entries->path().filename().string();
                if (name.compare(0, prefix.size(), prefix) != 0)
                    continue;
                // "<pid>-<n>", digits only: any other name is not one of ours.
                const std::string rest = name.substr(prefix.size());
                const size_t dash = rest.find('-');
                const auto digits = [](const std::string& text) {
                    return !text.empty() && text.size() < 19 &&
                           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
                };
                if (dash == std::string::npos || !digits(rest.substr(0, dash)) || !digits(rest.substr(dash + 1)))
                    continue;
                std::error_code statError;
                if (!fs::is_regular_file(entries->symlink_status(statError)) || statError)
                    continue;
                const std::string file = entries->path().string();
                if (lockHolder(file) != LockHolder::Live && !processRuns(std::stoll(rest.substr(0, dash))))
                    ::unlink(file.c_str());
            }
        }

        // Takes the lock of the settings file. A lock nobody holds is taken over at once: QLockFile itself does
        // so only for one naming a process that is gone, and waits 30 s for one naming nobody (empty or cut
        // short), so every store until then would wait in vain. A lock a live process holds is waited for while
        // this run's wait lasts; after a wait ran out, stores only try.
        bool takeLock(QLockFile& lock, const std::string& lockPath)
        {
            if (lock.tryLock(0))
                return true;
            if (lock.error() != QLockFile::LockFailedError)
                return false;
            // A lock released between that try and this look is gone, which says nothing about a stale file:
            // another try may take it.
            if (lockHolder(lockPath) == LockHolder::Gone)
            {
                if (lock.tryLock(0))
                    return true;
                if (lock.error() != QLockFile::LockFailedError)
                    return false;
            }
            const auto abandoned = [&lock, &lockPath]
            {
                const LockHolder holder = lockHolder(lockPath);
                return holder == LockHolder::None ||
                       (holder == LockHolder::Unknown && !lock.getLockInfo(nullptr, nullptr, nullptr));
            };
            if (abandoned())
            {
                // A process creating the lock takes its flock and writes its name within microseconds, and one
                // releasing it removes it as quickly: a moment tells them from a file that nobody will remove.
                constexpr int kSettleMs = 10;
                if (lock.tryLock(kSettleMs))
                    return true;
                if (lock.error() != QLockFile::LockFailedError)
                    return false;
                if (abandoned())
                {
                    // QLockFile's own takeover uses this name too: two processes taking over at once must not
                    // remove the lock the first of them has just created.
                    QLockFile removing(qt(lockPath + ".rmlock"));
                    if (removing.tryLock(0))
                    {
                        lock.removeStaleLockFile();
                        removing.unlock();
                    }
                    if (lock.tryLock(0))
                        return true;
                    if (lock.error() != QLockFile::LockFailedError)
                        return false;
                }
            }
            if (g_lockWaitLeftMs <= 0)
                return false;
            // Tried again after short and growing pauses: QLockFile's own wait sleeps 100 ms at the least, so that
            // a lock held for a millisecond would cost that much of this run's wait, and twenty such stores would
            // use it up.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_lockWaitLeftMs);
            auto pause = std::chrono::milliseconds(1);
            bool taken = false;
            while (!(taken = lock.tryLock(0)) && lock.error() == QLockFile::LockFailedError)
            {
                const auto now = std::chrono::steady_clock::now();
                if (now >= deadline)
                    break;
                std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
                pause = std::min(pause * 2, std::chrono::milliseconds(64));
            }
            if (!taken)
                g_lockWaitLeftMs = 0;
            return taken;
        }

        // Whether the setting's value is the one the text names: the text read as the value's type gives it (a
        // float setting holds the float nearest its text).
        bool holds(const Properties::Value& value, const std::string& text)
        {
            return std::visit(
                [&text](const auto& x) {
                    using X = std::decay_t<decltype(x)>;
                    if constexpr (std::is_same_v<X, std::monostate>)
                        return text.empty();
                    else if constexpr (std::is_same_v<X, std::string>)
                        return text == x;
                    else
                    {
                        X y{};
                        if (!Properties::fromValue(Properties::Value(text), y))
                            return false;
                        if constexpr (std::is_same_v<X, double>)
                        {
                            constexpr double floatMax = std::numeric_limits<float>::max();
                            return y == x || (std::isnan(y) && std::isnan(x)) ||
                                   (std::fabs(x) <= floatMax && std::fabs(y) <= floatMax &&
                                    static_cast<float>(x) == static_cast<float>(y));
                        }
                        else
                        {
                            Properties a;
                            Properties b;
                            a.setValue("v", Properties::Value(x));
                            b.setValue("v", Properties::Value(y));
                            return a == b;
                        }
                    }
                },
                value);
        }

        bool sameValue(const Properties::Value& a, const Properties::Value& b)
        {
            Properties x;
            Properties y;
            x.setValue("v", a);
            y.setValue("v", b);
            return x == y;
        }

        // Replaces every stored number outside its setting's range (or none of its choices) by the nearest value
        // it takes, with one warning per value and run. Anything else that the setting does not take is left to
        // dropRefused().
        void keepWithinRanges(const std::string& file, const std::string& group, const Properties& schema,
                              Properties& record)
        {
            for (const std::string& key : record.params())
            {
                const Properties::Value* stored = record.value(key);
                if (!stored || !schema.hasParam(key))
                    continue;
                const std::optional<Properties::Value> nearest = ValueCheck::nearestTaken(schema, key, *stored);
                if (!nearest)
                    continue;
                std::string storedText;
                std::string nearestText;
                Properties::fromValue(*stored, storedText);
                Properties::fromValue(*nearest, nearestText);
                warnOnce(noteKey(file, group, key) + kSeparator + storedText,
                         "Settings of '" + group + "': " +
                             ValueCheck::setBackLine(schema, key, storedText, nearestText));
                record.setValue(key, *nearest);
            }
            for (const Properties* sub : schema.subProperties())
                if (Properties* stored = record.subProperties(sub->name(), false))
                    keepWithinRanges(file, group + "/" + sub->name(), *sub, *stored);
        }

        // A stored value that its setting does not take (ValueCheck: NaN, an infinity no range clamped, a number
        // that is none of its choices, text in a number) is not handed to configure(): the setting stays as it
        // was, and noteRefusedTexts() says so. Keys the object does not have stay in the file unread.
        void dropRefused(const Properties& schema, Properties& record)
        {
            for (const std::string& key : record.params())
                if (const Properties::Value* value = record.value(key);
                    value && schema.hasParam(key) && ValueCheck::refusal(schema, key, *value))
                    record.removeParam(key);
            for (const Properties* sub : schema.subProperties())
                if (Properties* stored = record.subProperties(sub->name(), false))
                    dropRefused(*sub, *stored);
        }

        // A stored text that its setting cannot take (text in a number, a number beyond its type, a list where
        // one value belongs) leaves the setting as it was: one warning, and the text is noted so that storing
        // the unchanged setting keeps it in the file.
        void noteRefusedTexts(const std::string& file, const std::string& group, const Properties& stored,
                              const Properties& configured)
        {
            for (const std::string& path : configured.paramsRecursive())
            {
                const Properties::Value* text = stored.value(path);
                const Properties::Value* used = configured.value(path);
                std::string storedText;
                if (!text || !used || std::holds_alternative<std::string>(*used) ||
                    !Properties::fromValue(*text, storedText))
                    continue;
                if (holds(*used, storedText))
                {
                    std::lock_guard<std::mutex> lock(g_notesMutex);
                    g_inPlace.erase(noteKey(file, group, path)); // the file took a usable text meanwhile
                    continue;
                }
                std::string usedText = "no value";
                Properties::fromValue(*used, usedText);
                {
                    std::lock_guard<std::mutex> lock(g_notesMutex);
                    g_inPlace[noteKey(file, group, path)] = *used;
                }
                warnOnce(noteKey(file, group, path) + kSeparator + storedText,
                         "Setting '" + path + "' of '" + group + "' is '" + storedText +
                             "', which it cannot take; using " + usedText + ", and the settings file keeps '" +
                             storedText + "' until the setting is changed");
            }
        }

        // The changes that make the group hold the record. A key whose line in the file names its value is left
        // as the user wrote it; so is a key whose stored text its setting could not take, while the setting keeps
        // the value used in its place. A key whose value has no text (explicitly empty) is removed, so that it
        // loads as "not stored".
        void groupChanges(const std::string& file, const std::string& group, const Properties& record,
                          const std::string& prefix,
                          const std::unordered_map<std::string, const SettingsFile::Entry*>& lines,
                          std::vector<SettingsFile::Change>& out)
        {
            for (const std::string& key : record.params())
            {
                const std::string path = prefix + key;
                const auto line = lines.find(path);
                std::string text;
                const Properties::Value* value = record.value(key);
                if (!value || !record.param(key, text))
                {
                    if (line != lines.end() && !(value && holds(*value, line->second->text)))
                        out.push_back({path, std::nullopt});
                    continue;
                }
                std::optional<Properties::Value> inPlace;
                {
                    std::lock_guard<std::mutex> lock(g_notesMutex);
                    const auto it = g_inPlace.find(noteKey(file, group, path));
                    if (it != g_inPlace.end())
                    {
                        if (line != lines.end() && sameValue(*value, it->second))
                            inPlace = it->second;
                        else
                            g_inPlace.erase(it); // changed, or gone from the file: the text is no longer kept
                    }
                }
                if (line == lines.end() || (!inPlace && !holds(*value, line->second->text)))
                    out.push_back({path, text});
            }
            for (const Properties* sub : record.subProperties())
                if (!sub->name().empty())
                    groupChanges(file, group, *sub, prefix + sub->name() + "/", lines, out);
        }
    } // namespace

    void GlobalSettings::load(const std::string& group, Configurable* object)
    {
        if (!object)
            return;
        Properties record(group);
        std::string file;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            file = directoryLocked() + "/" + kFileName;
            const StoredFile stored = readFile(linkTarget(file));
            if (!stored.file || !stored.file->hasGroup(group))
                return;
            for (const SettingsFile::Entry& entry : stored.file->entries(group))
                record.setParam(entry.path, entry.text);
        }
        // Judged as --set judges a record: part of what an object takes may depend on another stored value
        // (the algorithm an executor runs names the settings of its nested record).
        Properties schema;
        object->declarationFor(record, &schema);
        keepWithinRanges(file, group, schema, record);
        Properties taken = record;
        dropRefused(schema, taken);
        object->configure(&taken);
        Properties configured;
        object->configuration(&configured);
        noteRefusedTexts(file, group, record, configured);
    }

    void GlobalSettings::store(const std::string& group, const Configurable* object)
    {
        if (!object)
            return;
        Properties record(group);
        object->configuration(&record);
        std::lock_guard<std::mutex> lock(g_mutex);
        const std::string directory = directoryLocked();
        const std::string file = directory + "/" + kFileName;
        std::error_code error;
        std::filesystem::create_directories(directory, error);
        if (error)
        {
            warnOnce(directory + kSeparator + "create", "Settings folder '" + directory + "' cannot be created (" +
                                                            error.message() + "); settings are not stored");
            return;
        }
        const std::string target = linkTarget(file);
        // A file that can neither be read nor moved aside has been reported as not stored; its lock would only
        // add a second warning.
        if (!readFile(target).file)
            return;
        // Processes that share the file store one at a time, each over what the other wrote; the lock lies
        // beside the file written, so processes that reach it through different links share it too. A lock
        // file's name taken by anything but a file would make the lock wait in vain.
        const std::string lockPath = target + ".lock";
        if (lockNameTaken(lockPath))
        {
            warnOnce(file + kSeparator + "store", "Settings file '" + file + "' cannot be locked (its lock '" +
                                                      lockPath + "' is not a file)" + kNotStored);
            return;
        }
        QLockFile lockFile(qt(lockPath));
        if (!takeLock(lockFile, lockPath))
        {
            const std::string folder = std::filesystem::path(target).parent_path().string();
            warnOnce(file + kSeparator + "store", "Settings file '" + file + "' cannot be locked (" +
                                                      lockFault(lockFile, lockPath, folder) + ")" + kNotStored);
            return;
        }
        removeLeftNewFiles(target);
        StoredFile stored = readFile(target);
        if (!stored.file)
            return;
        // The file's own permission counts too: a user who made it read-only keeps it so.
        if (const std::string refusal = writeRefusal(target); !refusal.empty())
        {
            warnOnce(file + kSeparator + "store",
                     "Settings file '" + file + "' cannot be written (" + refusal + ")" + kNotStored);
            return;
        }
        const std::vector<SettingsFile::Entry> entries = stored.file->entries(group);
        std::unordered_map<std::string, const SettingsFile::Entry*> lines;
        lines.reserve(entries.size());
        for (const SettingsFile::Entry& entry : entries)
            lines[entry.path] = &entry; // the last of a key written twice is the one read
        std::vector<SettingsFile::Change> changes;
        groupChanges(file, group, record, "", lines, changes);
        // A store that changes no value writes nothing: the file keeps its bytes, its time and its inode.
        if (changes.empty())
            return;
        stored.file->apply(group, changes);
        const std::string bytes = stored.file->bytes();
        if (bytes == stored.bytes)
            return;
        const std::string fault = replaceFile(target, bytes);
        if (!fault.empty())
            warnOnce(file + kSeparator + "store",
                     "Settings file '" + file + "' cannot be written (" + fault + ")" + kNotStored);
    }

    void GlobalSettings::setLocation(const std::string& directory)
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_location = directory;
    }

    std::string GlobalSettings::settingsFilePath()
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        return directoryLocked() + "/" + kFileName;
    }
} // namespace Veltrano
