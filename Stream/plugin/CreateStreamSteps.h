// Internal to the stream-creating algorithm templates: the steps that do not depend on the stream class, so
// that each template instance does not carry its own copy.
#pragma once

#include <memory>

namespace Veltrano
{
    class Properties;
    class Stream;

    namespace CreateStreamSteps
    {
        // Sets `open` from the first key of "open", "autoOpen", "connect" that the record holds as a bool, and
        // `start` from the first of "start", "autoStart". A flag without such a key keeps its value.
        void readFlags(const Properties& record, bool& open, bool& start);

        // Opens the stream when `open` is set and then starts it when `start` is set, waiting for each result.
        // Returns the algorithm status: 0 when every requested step succeeded (also when nothing was
        // requested), 1 otherwise. A failed open skips the start. Exceptions of the stream reach the caller.
        int openAndStart(Stream& stream, bool open, bool start);

        // Keeps the record in `stored` for the next creation, changing only what it gives of a record stored
        // before (its values, and its groups of values, each of which replaces the group of its name), passes the
        // record on to a held stream and reads the open and start flags from it.
        void configure(const Properties& record, std::unique_ptr<Properties>& stored, Stream* stream, bool& open,
                       bool& start);

        // Writes the held stream's configuration, or else a copy of the stored record, or else nothing.
        void configuration(Properties& record, const Stream* stream, const Properties* stored);

        // What configure() takes: what `stream` declares (the held stream, or else one made only to be asked,
        // since the record is for the stream the next compute builds) and the open and start flags.
        void declaration(Properties& schema, const Stream& stream);
        // The same for a record that gives `record`: what the stream takes beside the other values it gives.
        void declarationFor(const Properties& record, Properties& schema, const Stream& stream);
    } // namespace CreateStreamSteps
} // namespace Veltrano
