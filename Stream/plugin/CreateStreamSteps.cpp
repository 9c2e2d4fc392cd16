/*
 * Carries out the steps that the stream-creating algorithms share; the stored record, the stream
 * pointer and the two flags stay with the caller and are passed in. configure() folds each record
 * into the stored one and updates the flags, so that a later compute() can hand the stored record
 * to a new stream and then call openAndStart() with those flags.
 */
#include "Stream/plugin/CreateStreamSteps.h"

#include "Host/config/Properties.h"
#include "Stream/core/Stream.h"

#include <initializer_list>

namespace Veltrano::CreateStreamSteps
{
    namespace
    {
        // The first key that can be read wins, even when its value is false: "open" false beside
        // "connect" true gives false. With no such key, flag keeps its earlier value.
        void readFirstPresent(const Properties& record, std::initializer_list<const char*> keys, bool& flag)
        {
            for (const char* key : keys)
            {
                bool value = false;
                if (record.param(key, value))
                {
                    flag = value;
                    return;
                }
            }
        }
    } // namespace

    void readFlags(const Properties& record, bool& open, bool& start)
    {
        readFirstPresent(record, {"open", "autoOpen", "connect"}, open);
        readFirstPresent(record, {"start", "autoStart"}, start);
    }

    int openAndStart(Stream& stream, bool open, bool start)
    {
        // Counts as success with nothing opened, and start is then ignored.
        if (!open)
            return 0;
        const bool opened = stream.openAsync().get();
        // Stays true when no start is asked for, so opening alone yields 0.
        bool started = true;
        if (opened && start)
            started = stream.startAsync().get();
        return opened && started ? 0 : 1;
    }

    void configure(const Properties& record, std::unique_ptr<Properties>& stored, Stream* stream, bool& open,
                   bool& start)
    {
        // What the stream will be made with: the record given before, changed where this one gives a value or
        // a group of values (a group replaces the one of its name, as a stream's list of devices is replaced).
        auto merged = std::make_unique<Properties>();
        if (stored)
        {
            for (const std::string& key : stored->params())
                if (const Properties::Value* value = stored->value(key))
                {
                    merged->setEntry(key, *value, stored->defaultValue(key));
                    merged->setParamType(key, stored->paramType(key));
                    merged->setParamAttributes(key, stored->paramAttributes(key));
                }
            for (const Properties* group : stored->subProperties())
                if (!record.subProperties(group->name()))
                    merged->addSubProperties(*group);
        }
        // Comes last so that the new values win: stored a=1, b=2 and a record with b=3 give a=1,
        // b=3.
        merged->copyFrom(record);
        stored = std::move(merged);
        // A held stream gets the new record alone, not the merged one.
        if (stream)
            stream->configure(&record);
        readFlags(record, open, start);
    }

    void declaration(Properties& schema, const Stream& stream)
    {
        declarationFor(Properties(), schema, stream);
    }

    void declarationFor(const Properties& record, Properties& schema, const Stream& stream)
    {
        stream.declarationFor(record, &schema);
        // Declared as false whatever flags the algorithm currently holds.
        for (const char* flag : {"open", "autoOpen", "connect", "start", "autoStart"})
            schema.setParam(flag, false);
    }

    void configuration(Properties& record, const Stream* stream, const Properties* stored)
    {
        if (stream)
            stream->configuration(&record);
        else if (stored)
            record.copyFrom(*stored);
    }
} // namespace Veltrano::CreateStreamSteps
