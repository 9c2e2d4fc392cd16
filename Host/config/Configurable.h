// Base of every object configured through a Properties record. Parameters register themselves on
// construction (in declaration order) and are read and written in that order, before any key a subclass
// handles itself. signalParametersChanged is emitted on the changing thread whenever a registered parameter
// really changes; parameters are set from worker and stream threads too, so the signal is thread-safe (its
// slots run with the signal's lock held). Registration is not synchronised: it happens while the object is
// built.
#pragma once

#include "Stream/core/Signal.h"

#include <string>
#include <vector>

namespace Veltrano
{
    class ParameterBase;
    class Properties;

    class Configurable
    {
    public:
        Configurable() = default;
        // A copy starts without parameters: the copy's own parameter members register themselves.
        Configurable(const Configurable&) {}
        // Assigns every registered parameter from the other's parameter of the same name and type.
        Configurable& operator=(const Configurable& other);

        // Sets the registered parameters from the record; null does nothing.
        virtual void configure(const Properties* record);
        // Writes the registered parameters into the record; null does nothing.
        virtual void configuration(Properties* record) const;
        // Returns every registered parameter to its default.
        virtual void configureDefaults();
        virtual ~Configurable();

        void registerParameter(ParameterBase* parameter);
        void unregisterParameter(ParameterBase* parameter);
        const std::vector<ParameterBase*>& parameters() const { return m_parameters; }
        ParameterBase* parameter(const std::string& name) const;

        SignalImpl<true> signalParametersChanged;

    private:
        std::vector<ParameterBase*> m_parameters;
    };
}
