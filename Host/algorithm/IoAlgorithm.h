// IoAlgorithm: the host's base of algorithms that bring data in from outside the data model (files, devices,
// network peers) or write it out. The two constructor values are fixed by each subclass and only reported:
// the host's menus read them to place the algorithm.
#pragma once

#include "Host/algorithm/Algorithm.h"

#include <string>
#include <vector>

namespace Veltrano
{
    class IoAlgorithm : public Algorithm
    {
    public:
        // ioMode: 0 for input (data comes into the model), 1 for output. ioFlags: the subclass's I/O category
        // bits, stored as given.
        IoAlgorithm(int ioMode, int ioFlags) : m_ioMode(ioMode), m_ioFlags(ioFlags) {}
        ~IoAlgorithm() override;

        int ioMode() const { return m_ioMode; }
        int ioFlags() const { return m_ioFlags; }

        // Applies the host's global settings; the algorithm factory calls it on every IO algorithm it creates,
        // before any registration properties. The stand-in has no global settings for algorithms, so the
        // default applies nothing.
        virtual void configureFromGlobalSettings() {}

        // Where the algorithm reads from or writes to (a file path, a device address); empty until set. What it
        // means is the subclass's.
        const std::string& location() const { return m_location; }
        virtual void setLocation(const std::string& location) { m_location = location; }

        // The extensions (without the dot, "mkv") of the files the algorithm reads or writes, in the order a
        // file dialog's filter lists them; empty (the default) when it names no kind of file.
        virtual std::vector<std::string> supportedFileExtensions() const { return {}; }

    private:
        std::string m_location;
        const int m_ioMode;
        const int m_ioFlags;
    };
} // namespace Veltrano
