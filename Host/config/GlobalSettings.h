// GlobalSettings: the host's persistent application settings, read and written as named groups of a
// Configurable's parameters. The store is an INI file in UTF-8 (SettingsFile), "VeltranoHost.ini" in a settings
// directory that the embedding program chooses: setLocation(), else the environment variable
// VELTRANO_SETTINGS_DIR, else a temporary directory private to the process and removed at its exit. The user's
// own configuration is never read or written. Load and store are synchronised with each other and, through a
// lock file beside the settings file, with other processes; a location change takes effect for the next load or
// store. A settings file that is a symbolic link is read and written through it (its target is replaced, the
// link stays). A settings file whose content is no settings text (damaged, not a file) is moved aside to
// "<file>.unreadable" with a warning before anything is written, so nothing of it is lost. A file or folder that
// cannot be read, locked, written or created (no permission, read-only, full, a file its owner cannot write) is
// left as it is, with one warning a run: settings then load from it when they can and are not stored.
#pragma once

#include "Host/core/Platform.h"

#include <string>
#include <typeinfo>

namespace Veltrano
{
    class Configurable;

    class GlobalSettings
    {
    public:
        // The group name of a settings class: its demangled qualified name ("Veltrano::StreamSettings"), or the
        // raw type name when it cannot be demangled.
        template <typename T> static std::string settingsName()
        {
            return Platform::demangleTypeName(typeid(T)).value_or(std::string(typeid(T).name()));
        }

        // Configures the object from the values stored under the group. Keys the group lacks leave their
        // parameters as they are; a missing group changes nothing. A stored number outside its setting's range
        // (the attributes "min" and "max", or the choices of an enumeration) is taken as the nearest bound, with
        // one warning. A stored text the setting cannot take (not a number, beyond its type, a list where one
        // value belongs) leaves the setting as it is, with one warning a run, and store() keeps that text in the
        // file while the setting keeps that value. Null does nothing.
        static void load(const std::string& group, Configurable* object);
        // Makes the group hold the object's current configuration (sub-records become nested groups) and writes
        // it to disk when that changes a value: only the lines of changed keys change (a new key goes at the end
        // of the group's first section), and everything else in the file keeps its bytes. The file is replaced
        // whole (written beside its target, then renamed), so a failed write leaves it as it was; the first store
        // of a run removes such new files ("<file>.new-<pid>-<n>") that runs killed while they stored left
        // behind, never one of a process that still runs. A lock that no
        // live process holds is taken over at once; one that a live process holds is waited for about 2 s at
        // most once a run, after which stores only try it (and are not stored while it is held). Null does
        // nothing.
        static void store(const std::string& group, const Configurable* object);

        // The directory of the settings file; an empty text returns to the environment or temporary choice.
        static void setLocation(const std::string& directory);
        // The settings file currently used.
        static std::string settingsFilePath();
    };
} // namespace Veltrano
