// Whose an error is: the log hands each line to its observers with the owner the logging thread works for, the
// innermost scope's, also on threads started for that owner; two objects of one class never share an owner.
#include "Host/core/LogOwner.h"

#include "Host/core/LogObservers.h"
#include "Host/thread/StoppableThread.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace Veltrano;

namespace
{
    // The owner of each line of the test's category, by its text.
    class Owners
    {
    public:
        Owners()
            : m_id(LogObservers::add(
                  [this](const Log::Record& record)
                  {
                      if (record.category != "LogOwnerTest")
                          return;
                      std::lock_guard<std::mutex> lock(m_mutex);
                      m_owners[record.message] = record.owner;
                  }))
        {
        }
        ~Owners() { LogObservers::remove(m_id); }
        Owners(const Owners&) = delete;
        Owners& operator=(const Owners&) = delete;

        std::map<std::string, const void*> owners() const
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_owners;
        }

    private:
        mutable std::mutex m_mutex;
        std::map<std::string, const void*> m_owners;
        int m_id;
    };

    struct Base
    {
        virtual ~Base() = default;
        int base = 0;
    };
    struct Other
    {
        virtual ~Other() = default;
        int other = 0;
    };
    // Two bases: a pointer to the second is not the object's address.
    struct Derived : Base, Other
    {
    };

    // Makes a writer-like object in the current scope and logs from a thread it starts, as a stream or a recorder
    // does: the thread logs for the owner current where the object was made.
    struct Made
    {
        const void* const owner = LogOwner::current();
        void logOnOwnThread(const std::string& text)
        {
            std::thread([this, text] {
                LogOwner::Scope scope(owner);
                VELTRANO_LOG(4, "LogOwnerTest", text);
            }).join();
        }
    };
} // namespace

TEST(LogOwner, EachLineCarriesTheOwnerItsThreadWorksFor)
{
    Owners seen;
    Derived first;
    Derived second;
    const void* a = LogOwner::identity(static_cast<const Other*>(&first));
    const void* b = LogOwner::identity(static_cast<const Base*>(&second));
    // Any base names the object; objects of one class stay apart.
    EXPECT_EQ(a, LogOwner::identity(static_cast<const Base*>(&first)));
    EXPECT_NE(a, b);

    VELTRANO_LOG(4, "LogOwnerTest", "outside");
    std::unique_ptr<Made> madeForA;
    {
        LogOwner::Scope outer(a);
        VELTRANO_LOG(4, "LogOwnerTest", "in a");
        {
            LogOwner::Scope inner(b);
            VELTRANO_LOG(4, "LogOwnerTest", "in b inside a");
            LogOwner::Scope none(nullptr);
            VELTRANO_LOG(4, "LogOwnerTest", "null scope inside b");
        }
        VELTRANO_LOG(4, "LogOwnerTest", "a again");
        madeForA = std::make_unique<Made>();
        // A thread started for the owner logs for it, however late it logs.
        std::promise<void> go;
        std::shared_future<void> goFuture = go.get_future().share();
        std::promise<void> logged;
        Threading::StoppableThread thread([goFuture, &logged] {
            goFuture.wait();
            VELTRANO_LOG(4, "LogOwnerTest", "stoppable thread started in a");
            logged.set_value();
        });
        go.set_value();
        ASSERT_EQ(logged.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    }
    VELTRANO_LOG(4, "LogOwnerTest", "after a");
    // The object made in a's scope logs for a from a thread started outside of it.
    madeForA->logOnOwnThread("made in a, own thread");
    std::thread([] { VELTRANO_LOG(4, "LogOwnerTest", "plain thread"); }).join();

    const std::map<std::string, const void*> owners = seen.owners();
    const std::map<std::string, const void*> expected{
        {"outside", nullptr},
        {"in a", a},
        {"in b inside a", b},
        {"null scope inside b", b},
        {"a again", a},
        {"stoppable thread started in a", a},
        {"after a", nullptr},
        {"made in a, own thread", a},
        {"plain thread", nullptr},
    };
    EXPECT_EQ(owners, expected);
}
