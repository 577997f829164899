// The threads for blocking work (loading, tokenising), apart from those that serve connections.
#include "engine/blocking_pool.h"

namespace kestrovan {

BlockingPool::BlockingPool(std::size_t thread_limit) : thread_limit_(thread_limit) {}

BlockingPool::~BlockingPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (auto& worker : workers_) worker->wake.notify_one();
    }
    for (auto& thread : threads_) thread.join();
}

void BlockingPool::post(std::unique_ptr<Task> task) {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
        Worker* worker = idle_.back();
        idle_.pop_back();
        worker->task = std::move(task);
        worker->wake.notify_one();
        return;
    }
    if (threads_.size() < thread_limit_) {
        workers_.push_back(std::make_unique<Worker>());
        workers_.back()->task = std::move(task);
        threads_.emplace_back([this, worker = workers_.back().get()] { serve(*worker); });
        return;
    }
    waiting_.push_back(std::move(task));
}

std::size_t BlockingPool::threads_started() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

std::size_t BlockingPool::idle_threads() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

void BlockingPool::serve(Worker& worker) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!worker.task && !waiting_.empty()) {
            worker.task = std::move(waiting_.front());
            waiting_.pop_front();
        }
        if (worker.task) {
            std::unique_ptr<Task> task = std::move(worker.task);
            lock.unlock();
            task->run();
            task.reset();
            lock.lock();
            continue;
        }
        if (stopping_) return;
        idle_.push_back(&worker);
        worker.wake.wait(lock, [&] { return worker.task != nullptr || stopping_; });
        if (!worker.task) return;  // stopping; it is still listed as idle, which no longer matters
    }
}

bool BlockingPool::idle() const {
    std::lock_guard lock(mutex_);
    return waiting_.empty() && idle_.size() == threads_.size();
}

BlockingPool& blocking_pool() {
    // Loading the model and tokenising prompts end by themselves and never
    // wait for a client (generations run on the scheduler's thread); the
    // limit only bounds the threads a burst of requests with long prompts
    // can start.
    static BlockingPool pool(64);
    return pool;
}

}  // namespace kestrovan
