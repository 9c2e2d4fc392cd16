// The host's process-wide display-handler and data-component registries: order, re-registration and
// creation by id.
#include "Host/algorithm/DataComponentFactory.h"
#include "Host/gui/controller/DataDisplayHandlerFactory.h"

#include "Host/data/DataComponentBase.h"
#include "Host/gui/controller/DataDisplayHandler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

namespace Veltrano
{
    namespace
    {
        // FirstHandler and SecondHandler differ only in their type, so a dynamic_cast on a created
        // handler tells which registered creator made it.
        class FirstHandler : public DataDisplayHandler
        {
        public:
            bool handlesType(const Data*) const override { return false; }
        };

        class SecondHandler : public DataDisplayHandler
        {
        public:
            bool handlesType(const Data*) const override { return false; }
        };

        // The id comes from whoever constructs the component, so id() on a created one tells which
        // creator ran, whatever id that creator was registered under.
        class CountingComponent : public DataComponentBase
        {
        public:
            explicit CountingComponent(std::string id = "CountingComponent") : m_id(std::move(id)) {}
            std::string id() const override { return m_id; }
            std::unique_ptr<DataComponentBase> clone() const override
            {
                // Goes through the implicit copy constructor, so the clone carries the same m_id.
                return std::make_unique<CountingComponent>(*this);
            }

        private:
            std::string m_id;
        };
    } // namespace

    // The registries are process-wide, so each test uses ids of its own.
    TEST(DataDisplayHandlerFactoryTest, KeepsOrderAndReplacesTheCreatorOfAKnownId)
    {
        EXPECT_TRUE(DataDisplayHandlerFactory::registerHandler("Test.HandlerA",
                                                               [] { return std::make_unique<FirstHandler>(); }));
        EXPECT_TRUE(DataDisplayHandlerFactory::registerHandler("Test.HandlerB",
                                                               [] { return std::make_unique<FirstHandler>(); }));
        // False means that the id was already known, not that the call was refused: the creator
        // given here takes over, as the cast to SecondHandler further down shows.
        EXPECT_FALSE(DataDisplayHandlerFactory::registerHandler("Test.HandlerA",
                                                                [] { return std::make_unique<SecondHandler>(); }));

        // Both searches run on this one list, since their iterators are compared with each other
        // and that is only valid within the same vector. Other ids may be registered in the
        // process, so the test looks at relative places and not at the whole list.
        const std::vector<std::string> ids = DataDisplayHandlerFactory::ids();
        const auto a = std::find(ids.begin(), ids.end(), "Test.HandlerA");
        const auto b = std::find(ids.begin(), ids.end(), "Test.HandlerB");
        ASSERT_NE(a, ids.end());
        ASSERT_NE(b, ids.end());
        // Registered in the order A, B, A: a registry that moved a known id to the end would list
        // B before A and fail here.
        EXPECT_LT(a, b) << "a second registration keeps the id's place";
        EXPECT_EQ(std::count(ids.begin(), ids.end(), "Test.HandlerA"), 1);

        // Both handlers stay alive until the comparison; if the first were destroyed earlier, the
        // second could get the same address.
        auto first = DataDisplayHandlerFactory::create("Test.HandlerA");
        auto second = DataDisplayHandlerFactory::create("Test.HandlerA");
        ASSERT_NE(first, nullptr);
        EXPECT_NE(first.get(), second.get()) << "every call makes a fresh handler";
        EXPECT_NE(dynamic_cast<SecondHandler*>(first.get()), nullptr);
        EXPECT_EQ(DataDisplayHandlerFactory::create("Test.Unknown"), nullptr);
    }

    TEST(DataDisplayHandlerFactoryTest, ACreatorExceptionReachesTheCaller)
    {
        // The return type is spelled out because a lambda that only throws would be deduced to
        // return void. Registering does not run the creator; the exception comes out of create().
        DataDisplayHandlerFactory::registerHandler(
            "Test.Throwing", []() -> std::unique_ptr<DataDisplayHandler> { throw std::runtime_error("no handler"); });
        EXPECT_THROW(DataDisplayHandlerFactory::create("Test.Throwing"), std::runtime_error);
    }

    TEST(DataComponentFactoryTest, CreatesFreshComponentsById)
    {
        DataComponentFactory& factory = DataComponentFactory::get();
        EXPECT_EQ(&factory, &DataComponentFactory::get());
        EXPECT_TRUE(factory.registerComponent("Test.ComponentA",
                                              [] { return std::make_unique<CountingComponent>("Test.ComponentA"); }));
        EXPECT_TRUE(factory.registerComponent("Test.ComponentB",
                                              [] { return std::make_unique<CountingComponent>("Test.ComponentB"); }));
        // The component's own id deliberately differs from the registered one, so that
        // create("Test.ComponentA") can show below which of the two creators was used.
        EXPECT_FALSE(factory.registerComponent("Test.ComponentA",
                                               [] { return std::make_unique<CountingComponent>("replaced"); }));

        const std::vector<std::string> ids = factory.ids();
        const auto a = std::find(ids.begin(), ids.end(), "Test.ComponentA");
        const auto b = std::find(ids.begin(), ids.end(), "Test.ComponentB");
        ASSERT_NE(a, ids.end());
        ASSERT_NE(b, ids.end());
        EXPECT_LT(a, b);

        auto one = factory.create("Test.ComponentB");
        auto two = factory.create("Test.ComponentB");
        ASSERT_NE(one, nullptr);
        EXPECT_NE(one.get(), two.get());
        EXPECT_EQ(one->id(), "Test.ComponentB");
        // The factory looks up by the registered id and leaves the component's own id as the
        // creator set it.
        EXPECT_EQ(factory.create("Test.ComponentA")->id(), "replaced");
        EXPECT_EQ(factory.create("Test.Unknown"), nullptr);
    }
} // namespace Veltrano
