// Internal to the stream-creating algorithm templates: the steps that do not depend on the stream class, so
// that each template instance does not carry its own copy.
#pragma once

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
    } // namespace CreateStreamSteps
} // namespace Veltrano
