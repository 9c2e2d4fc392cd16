// Internal to the WebSocket transports: the layer between a WebSocket stream and its TCP socket. It hands the
// socket every write from one reused buffer of its own, and serves small reads from one reused buffer that it
// fills in large pieces.
//
// Why the writes: an unmasked frame (the server's) would otherwise go to the kernel straight from the
// message's own bytes, and a message is usually new memory. The kernel's first access to a page of user
// memory is slow (on the virtual machines this runs on, about as slow as a page fault: an 8 MiB message sent
// from new pages moves at a tenth of the rate of one sent from pages the kernel has seen before), so copying
// each piece into the same buffer first, a fast user-space copy, makes large messages several times faster;
// it also gathers a frame's header and payload into one piece.
// Why the reads: the WebSocket stream reads a frame header and a small message through a read buffer of
// 1536 bytes, one system call each; served from 64 KiB read at once, a run of small messages costs one call
// per 64 KiB. A read that asks for at least that much while nothing is held goes straight to the socket
// (the payload of a large message, read in place).
// Why writes are sent here and operations may complete at once: a system call costs about a microsecond on
// these virtual machines, and a message's hop paid five where a blocking socket pays two. A write is sent at
// once, and an operation that succeeds without waiting (a held write, a write the socket took whole, a read
// served from the buffer) completes inside the call that started it instead of through the I/O thread's
// queue: each queued completion made the thread poll the kernel once more before running it. Failures always
// come through the queue.
//
// Each async_write_some sends at most kChunkBytes of the caller's bytes and reports how many of them the
// socket took, which is what a partial write means to the caller; composed writes go on from there. At most
// one read and one write may be in flight at a time, which the WebSocket stream guarantees. Used only on the
// stream's executor, and only from within its handlers (an operation may complete inside the call that
// starts it, which the WebSocket stream's operations allow for). A completion may run after the layer is
// gone (an I/O object's destruction leaves its queued completions to run): the state it touches is shared
// with it for that reason.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace Veltrano::Network::Detail
{
    template <typename NextLayer>
    class StagedStream
    {
    public:
        using executor_type = typename NextLayer::executor_type;
        using next_layer_type = NextLayer;

        // The most a write hands over and the most one read takes from the socket into the layer's buffer;
        // the networking library's composed writes ask for no more per step either.
        static constexpr size_t kChunkBytes = 64 * 1024;
        // How deep completions may nest inside the calls that start the next operation before one goes
        // through the executor's queue instead: a run of buffered small messages must not grow the stack.
        static constexpr int kMaxNesting = 8;

        template <typename... Args>
        explicit StagedStream(Args&&... args) : m_next(std::forward<Args>(args)...), m_state(std::make_shared<State>())
        {
        }

        executor_type get_executor() noexcept { return m_next.get_executor(); }
        NextLayer& next_layer() noexcept { return m_next; }
        const NextLayer& next_layer() const noexcept { return m_next; }

        template <typename MutableBuffers, typename Handler>
        void async_read_some(const MutableBuffers& buffers, Handler&& handler)
        {
            namespace net = boost::asio;
            const std::shared_ptr<State> state = m_state;
            if (state->begin < state->end)
            {
                const size_t n = state->takeInto(buffers);
                complete(state, m_next.get_executor(), std::forward<Handler>(handler), n);
                return;
            }
            if (net::buffer_size(buffers) >= kChunkBytes || net::buffer_size(buffers) == 0)
            {
                m_next.async_read_some(buffers, std::forward<Handler>(handler));
                return;
            }
            auto executor = net::get_associated_executor(handler, m_next.get_executor());
            m_next.async_read_some(
                net::buffer(state->bytes.get(), kChunkBytes),
                net::bind_executor(executor, [state, buffers, handler = std::forward<Handler>(handler)](
                                                 boost::system::error_code ec, size_t n) mutable {
                    state->begin = 0;
                    state->end = n;
                    handler(ec, n > 0 ? state->takeInto(buffers) : 0);
                }));
        }

        // The next write may be held back when it starts a data frame that fits behind what is held already:
        // its caller knows another message follows, whose write then sends both. A control frame, a write
        // that does not fit (room is always left for a byte of the next write) and any write without this
        // call send at once, with whatever is held before them.
        // One call covers one write.
        void holdNextWrite() { m_state->holdNext = true; }

        // The bytes the socket has taken so far: it grows while a client takes data, and stands still while a
        // write waits for one that takes none.
        uint64_t sentBytes() const noexcept { return m_state->sentBytes; }
        // The bytes the layer has reported as written (sent, or held to go out with the next write): a
        // message's last byte is at this offset once its write has completed.
        uint64_t takenBytes() const noexcept { return m_state->takenBytes; }

        template <typename ConstBuffers, typename Handler>
        void async_write_some(const ConstBuffers& buffers, Handler&& handler)
        {
            namespace net = boost::asio;
            const std::shared_ptr<State> state = m_state;
            const bool holdAllowed = state->holdNext;
            state->holdNext = false;
            uint8_t* const free = state->written.get() + state->held;
            const size_t room = kChunkBytes - state->held;
            const size_t size = net::buffer_size(buffers);
            const size_t staged = net::buffer_copy(net::buffer(free, room), buffers);
            state->takenBytes += staged;
            if (holdAllowed && staged == size && staged < room && size > 0 && startsDataFrame(free[0]))
            {
                state->held += staged;
                complete(state, m_next.get_executor(), std::forward<Handler>(handler), staged);
                return;
            }
            // What is held was reported as written: it goes out whole before this write reports anything.
            const size_t total = state->held + staged;
            // A failed send is left to the networking library's write below, which meets the same error and
            // reports it through the queue: a failure may end the connection, and its owner's ending must not
            // run inside the call that started the write (a server broadcasts with its session list locked).
            size_t sent = 0;
            if (makeNonBlocking())
            {
                boost::system::error_code ec;
                sent = m_next.write_some(net::buffer(state->written.get(), total), ec);
                if (ec)
                    sent = 0;
                state->sentBytes += sent;
                if (!ec && sent == total)
                {
                    state->held = 0;
                    complete(state, m_next.get_executor(), std::forward<Handler>(handler), staged);
                    return;
                }
            }
            auto executor = net::get_associated_executor(handler, m_next.get_executor());
            // The completion condition sees every step's progress, which the socket's owner may watch.
            const uint64_t before = state->sentBytes;
            net::async_write(m_next, net::buffer(state->written.get() + sent, total - sent),
                             [state, before](const boost::system::error_code& ec, size_t n) -> size_t {
                                 state->sentBytes = before + n;
                                 return ec ? 0 : kChunkBytes;
                             },
                             net::bind_executor(executor, [state, before, staged,
                                                           handler = std::forward<Handler>(handler)](
                                                              boost::system::error_code ec, size_t n) mutable {
                                 state->sentBytes = before + n;
                                 state->held = 0;
                                 handler(ec, ec ? 0 : staged);
                             }));
        }

    private:
        struct State
        {
            int nesting = 0;  // completions running inside the call that started them

            std::unique_ptr<uint8_t[]> bytes = std::make_unique<uint8_t[]>(kChunkBytes);
            size_t begin = 0;  // the held read bytes are [begin, end)
            size_t end = 0;

            std::unique_ptr<uint8_t[]> written = std::make_unique<uint8_t[]>(kChunkBytes);
            size_t held = 0;  // the first `held` bytes were reported as written but not sent yet
            bool holdNext = false;
            uint64_t sentBytes = 0;   // taken by the socket
            uint64_t takenBytes = 0;  // reported as written

            template <typename MutableBuffers>
            size_t takeInto(const MutableBuffers& buffers)
            {
                const size_t n =
                    boost::asio::buffer_copy(buffers, boost::asio::buffer(bytes.get() + begin, end - begin));
                begin += n;
                return n;
            }
        };

        // The socket's own non-blocking mode makes its synchronous calls answer "would block" instead of
        // waiting; its asynchronous operations behave alike in both modes. False when it cannot be set
        // (a closed socket): the networking library's own operations then report what is wrong.
        bool makeNonBlocking()
        {
            if (m_next.non_blocking())
                return true;
            boost::system::error_code ec;
            m_next.non_blocking(true, ec);
            return !ec;
        }

        // Completes a successful operation inside the call that started it, on the stream's executor where that
        // call runs, unless completions already nest kMaxNesting deep: then it is queued on the handler's
        // executor.
        template <typename Handler>
        static void complete(const std::shared_ptr<State>& state, const executor_type& fallback, Handler&& handler,
                             size_t n)
        {
            namespace net = boost::asio;
            if (state->nesting >= kMaxNesting)
            {
                auto executor = net::get_associated_executor(handler, fallback);
                net::post(executor, boost::beast::bind_front_handler(std::forward<Handler>(handler),
                                                                     boost::system::error_code(), n));
                return;
            }
            ++state->nesting;
            struct Unnest
            {
                State& state;
                ~Unnest() { --state.nesting; }
            } unnest{*state};
            std::forward<Handler>(handler)(boost::system::error_code(), n);
        }

        // The first byte of a frame header names its opcode: continuation, text and binary carry data.
        static bool startsDataFrame(uint8_t first) { return (first & 0x0F) <= 0x2; }

        NextLayer m_next;
        std::shared_ptr<State> m_state;
    };

    // The WebSocket stream closes the TCP connection through these when the closing handshake ends or fails.
    template <typename NextLayer>
    void teardown(boost::beast::role_type role, StagedStream<NextLayer>& stream, boost::system::error_code& ec)
    {
        using boost::beast::websocket::teardown;
        teardown(role, stream.next_layer(), ec);
    }

    template <typename NextLayer, typename Handler>
    void async_teardown(boost::beast::role_type role, StagedStream<NextLayer>& stream, Handler&& handler)
    {
        using boost::beast::websocket::async_teardown;
        async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
    }
}
