// First checks of the signal template; the full tables live in SignalTest.
#include "Stream/core/Signal.h"
#include "Stream/core/DeprecatedSignal.h"
#include "Host/signal/SignalBlocker.h"

#include <gtest/gtest.h>

#include <string>

using namespace Veltrano;

namespace
{
    struct Receiver : SignalReceiver
    {
        // Disconnects while the vector still exists; in the base destructor it would already be
        // gone and a late call to onValue would write into it.
        ~Receiver() override { disconnectAll(); }
        void onValue(int v) { values.push_back(v); }
        std::vector<int> values;
    };
}

TEST(SignalSmoke, ConnectEmitDisconnect)
{
    SignalImpl<true, int> signal;
    Receiver r;
    std::vector<int> order;
    auto a = signal.connect([&](int v) { order.push_back(v); });
    auto b = signal.connect(&r, &Receiver::onValue);
    signal.emitSignal(3);
    EXPECT_EQ(order, std::vector<int>{3});
    EXPECT_EQ(r.values, std::vector<int>{3});
    // Returns how many connections were removed. The lambda was connected without a receiver and
    // stays.
    EXPECT_EQ(signal.disconnect(&r), 1);
    EXPECT_EQ(r.numConnections(), 0u);
    {
        // Blocking lasts for the scope: the 4 reaches nobody and is not delivered later, so the
        // lambda records only 3 and 5.
        SignalBlocker blocker(signal);
        signal.emitSignal(4);
    }
    signal.emitSignal(5);
    EXPECT_EQ(order, (std::vector<int>{3, 5}));
    EXPECT_TRUE(signal.disconnect(a.get()));
    EXPECT_FALSE(signal.disconnect(a.get()));
}

TEST(SignalSmoke, DeprecatedAdapter)
{
    SignalImpl<true, std::shared_ptr<const std::string>> newSignal;
    std::string seen;
    {
        // The first function packs arguments for the new signal, the second unpacks them for old
        // slots. The reference stays valid while the tuple holds the string.
        DeprecatedSignal<SignalImpl<true, std::shared_ptr<const std::string>>, const std::string&> old(
            newSignal, [](const std::string& s) { return std::make_tuple(std::make_shared<const std::string>(s)); },
            [](const std::tuple<std::shared_ptr<const std::string>>& t) { return std::tuple<const std::string&>(*std::get<0>(t)); });
        auto c = old.connect(nullptr, [&](const std::string& s) { seen = s; });
        old.emitSignal("x");
        EXPECT_EQ(seen, "x");
        EXPECT_TRUE(c->isConnected());
        auto keep = newSignal.connect([](std::shared_ptr<const std::string>) {});
        EXPECT_EQ(newSignal.numEntries(), 2u);
    }
    // Leaving the scope removes both entries, including the one connected directly, whose handle
    // dies there.
    EXPECT_EQ(newSignal.numEntries(), 0u);
}
