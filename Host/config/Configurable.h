// Base of every object configured through a Properties record. Parameters register themselves on
// construction (in declaration order) and are read and written in that order, before any key a subclass
// handles itself. signalParametersChanged is emitted on the changing thread whenever a registered parameter
// really changes; parameters are set from worker and stream threads too, so the signal is thread-safe (its
// slots run with the signal's lock held). Registration is not synchronised: it happens while the object is
// built.
#pragma once

#include "Stream/core/Signal.h"

#include <optional>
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
        // What configure() takes, for checking values before they are applied (ValueCheck): by default what
        // configuration() writes (each key's value, type hint, "min", "max" and choices) and, beside each
        // registered parameter, its former names. An object that reads keys configuration() does not write
        // (flags, older forms) or that writes nothing before it is set up declares them here too.
        virtual void declaration(Properties* schema) const;
        // What configure() takes when handed `record`: declaration() unless part of what it takes depends on
        // another value the same record gives (the algorithm a record names, the protocol it chooses), which an
        // object then declares for that value. refusal() and withoutRefusedValues() judge by it.
        virtual void declarationFor(const Properties& record, Properties* schema) const;
        // Empty when configure() takes every value of the record as the declaration gives it; else one line
        // naming the first key refused and what it takes: a key the object does not have, a value of the wrong
        // kind, NaN or infinity, a number outside "min" and "max", a value that is none of the choices.
        std::optional<std::string> refusal(const Properties& record) const;
        // The record as the declaration takes its own values (not its sub-records'): a number outside its range is
        // set to the nearest value it takes, as a parameter sets it back, and any other value the declaration
        // refuses is removed; each logged once (level 3, `category`). Keys the declaration does not hold stay. For
        // an object that reads keys itself, so that what reaches it by any way stays within what it declares.
        Properties withoutRefusedValues(const Properties& record, const char* category) const;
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
