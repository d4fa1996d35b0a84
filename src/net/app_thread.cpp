#include "net/app_thread.h"

#include <atomic>
#include <future>
#include <mutex>

#include "net/reactor.h"

namespace mk {
namespace {

std::mutex g_mutex;
Reactor* g_app_reactor = nullptr;
std::shared_ptr<Mailbox> g_app_mailbox;

std::shared_ptr<Mailbox> AppMailbox() {
  std::lock_guard lock(g_mutex);
  return g_app_mailbox;
}

}  // namespace

void SetAppReactor(Reactor* reactor) {
  std::lock_guard lock(g_mutex);
  g_app_reactor = reactor;
  g_app_mailbox = reactor ? reactor->GetMailbox() : nullptr;
}

Reactor* AppReactor() {
  std::lock_guard lock(g_mutex);
  return g_app_reactor;
}

bool OnAppThread() {
  Reactor* app = AppReactor();
  return app == nullptr || app->InOwnThread();
}

bool RunOnAppThreadAndWait(const std::function<void()>& fn) {
  std::shared_ptr<Mailbox> mailbox = AppMailbox();
  if (!mailbox || (Reactor::Current() && Reactor::Current()->GetMailbox() == mailbox)) {
    fn();
    return true;
  }
  // The promise lives in the task: a task destroyed unrun (reactor gone) breaks it and
  // the wait below ends with an exception instead of hanging.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  bool posted = mailbox->Post([done, &fn] {
    try {
      fn();
      done->set_value();
    } catch (...) {
      done->set_exception(std::current_exception());  // rethrown to the waiting thread
    }
  });
  done.reset();
  if (!posted) return false;
  try {
    finished.get();
    return true;
  } catch (const std::future_error&) {
    return false;
  }
}

bool PostToAppThread(std::function<void()> fn) {
  std::shared_ptr<Mailbox> mailbox = AppMailbox();
  return mailbox && mailbox->Post(std::move(fn));
}

}  // namespace mk
