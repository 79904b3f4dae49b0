// Cancellation scopes: where a pending cancellation is acted on and where it is not.
#include <gtest/gtest.h>

#include <pthread.h>

#include <utility>

#include "utils/cancel.h"

namespace {

// Each body requests its own thread's cancellation, which then stays pending until a
// cancellation point with cancellation enabled, and counts the steps it gets past.
struct Case {
    const char *name;
    void (*body)(int *steps);
    int steps; // steps done before the cancellation ended the thread
};

void cancelSelf() { pthread_cancel(pthread_self()); }

const Case kCases[] = {
    {"holds nest and restore the state they found",
     [](int *steps) {
         {
             CancelHold outer;
             cancelSelf();
             pthread_testcancel();
             ++*steps;
             { CancelHold inner; }
             pthread_testcancel(); // the outer hold still holds
             ++*steps;
         }
         pthread_testcancel();
         ++*steps;
     },
     2},
    {"a hold in a thread held off already leaves it held off",
     [](int *steps) {
         pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
         cancelSelf();
         { CancelHold hold; }
         pthread_testcancel();
         ++*steps;
         CancelOpen open;
         pthread_testcancel();
         ++*steps;
     },
     1},
    {"an open scope acts only at a cancellation point inside it",
     [](int *steps) {
         CancelHold hold;
         cancelSelf();
         { CancelOpen open; }
         pthread_testcancel(); // held off again
         ++*steps;
         cancellationWindow();
         ++*steps;
     },
     1},
    {"a moved hold restores where it ends, the one moved from nothing",
     [](int *steps) {
         CancelHold first;
         cancelSelf();
         {
             CancelHold second(std::move(first));
             pthread_testcancel();
             ++*steps;
         }
         pthread_testcancel();
         ++*steps;
     },
     1},
};

struct CaseRun {
    const Case *c;
    int steps = 0;
};

void *runCase(void *arg) {
    auto *run = static_cast<CaseRun *>(arg);
    run->c->body(&run->steps);
    return nullptr;
}

TEST(CancelScopes, PendingCancellationActedOnOnlyWhereOpen) {
    for (const Case &c : kCases) {
        CaseRun run{&c};
        pthread_t thread;
        ASSERT_EQ(pthread_create(&thread, nullptr, runCase, &run), 0) << c.name;
        void *result = nullptr;
        ASSERT_EQ(pthread_join(thread, &result), 0) << c.name;
        EXPECT_EQ(result, PTHREAD_CANCELED) << c.name;
        EXPECT_EQ(run.steps, c.steps) << c.name;
    }
}

} // namespace
