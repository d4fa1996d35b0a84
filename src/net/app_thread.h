#pragma once

#include <functional>
#include <memory>

namespace mk {

class Reactor;

// The thread that owns the listener, the lists and the windows. Worker threads reach it
// only through its reactor's mailbox.
void SetAppReactor(Reactor* reactor);
Reactor* AppReactor();
bool OnAppThread();

// Runs fn on the app thread and waits for it. On the app thread itself, or when no app
// thread is set (a component used alone), fn runs at once. Returns false when fn did not
// run because the app thread's reactor is gone or goes away before running it: a thread
// that finishes during shutdown is never left waiting.
bool RunOnAppThreadAndWait(const std::function<void()>& fn);

// Posts fn to the app thread without waiting; false when there is none to take it.
bool PostToAppThread(std::function<void()> fn);

}  // namespace mk
