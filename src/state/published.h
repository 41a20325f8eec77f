#pragma once
// Observable values on the main thread. An ObservableObject has one object-level will-change
// announcement; each Published<T> member, on every assignment (also of an equal value):
//   0. takes the value its owner's limit (if any) makes of it, so none ever holds one it refuses,
//   1. announces will-change on its owner, 2. delivers the new value to its own subscribers,
//   3. stores it and counts the change, 4. tells its stored-value observers, with the value it
//   replaced (the owner's own rules, which read the stored values, follow from there).
// Scalars (numbers, flags, enum cases) are kept in a std::atomic so that service threads may
// read them while the main thread writes; every write and every announcement stays on the
// main thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace bm {

// Ends a subscription when destroyed (or on cancel()); safe after its source is gone.
class Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
    Subscription& operator=(Subscription&& other) noexcept {
        if (this != &other) {
            cancel();
            cancel_ = std::exchange(other.cancel_, nullptr);
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { cancel(); }

    void cancel() {
        if (cancel_) std::exchange(cancel_, nullptr)();
    }

private:
    std::function<void()> cancel_;
};

// An ordered list of observers. Observers may subscribe or cancel from inside a delivery:
// a delivery walks the list as it was when the delivery began.
template <typename... Args>
class Signal {
public:
    Signal() : state_(std::make_shared<State>()) {}
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    [[nodiscard]] Subscription subscribe(std::function<void(Args...)> fn) {
        const std::uint64_t id = state_->nextId++;
        auto next = std::make_shared<Slots>(*state_->slots);
        next->push_back({id, std::move(fn)});
        state_->slots = std::move(next);
        std::weak_ptr<State> weak = state_;
        return Subscription([weak, id] {
            if (auto s = weak.lock()) {
                auto next = std::make_shared<Slots>();
                for (const auto& slot : *s->slots)
                    if (slot.id != id) next->push_back(slot);
                s->slots = std::move(next);
            }
        });
    }

    void emit(const Args&... args) const {
        if (state_->slots->empty()) return;
        std::shared_ptr<const Slots> slots = state_->slots;
        for (const auto& slot : *slots) slot.fn(args...);
    }

    std::size_t subscriberCount() const { return state_->slots->size(); }

private:
    struct Slot {
        std::uint64_t id;
        std::function<void(Args...)> fn;
    };
    using Slots = std::vector<Slot>;
    struct State {
        std::shared_ptr<const Slots> slots = std::make_shared<Slots>();
        std::uint64_t nextId = 1;
    };
    std::shared_ptr<State> state_;
};

class ObservableObject {
public:
    ObservableObject() = default;
    ObservableObject(const ObservableObject&) = delete;
    ObservableObject& operator=(const ObservableObject&) = delete;

    // Sent before any published property of the object changes.
    [[nodiscard]] Subscription subscribeWillChange(std::function<void()> fn) {
        return objectWillChange_.subscribe(std::move(fn));
    }
    void announceWillChange() const { objectWillChange_.emit(); }

private:
    Signal<> objectWillChange_;
};

template <typename T>
inline constexpr bool kPublishedAtomic = std::is_arithmetic_v<T> || std::is_enum_v<T>;

template <typename T>
class Published {
public:
    // What reads give: a copy for scalars, a reference otherwise.
    using Value = std::conditional_t<kPublishedAtomic<T>, T, const T&>;

    Published(ObservableObject& owner, T initial) : owner_(owner), value_(std::move(initial)) {}
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

    Value get() const {
        if constexpr (kPublishedAtomic<T>)
            return value_.load(std::memory_order_relaxed);
        else
            return value_;
    }
    operator Value() const { return get(); }

    void set(T v) {
        if (limit_) v = limit_(std::move(v));
        owner_.announceWillChange();
        publisher_.emit(v);
        if (stored_.subscriberCount() == 0) return store(std::move(v));
        T previous = get();
        store(std::move(v));
        stored_.emit(previous);
    }
    Published& operator=(T v) {
        set(std::move(v));
        return *this;
    }

    // An in-place change (one element of a collection) is one assignment: one announcement.
    template <typename F>
    void modify(F&& f) {
        T copy = get();
        std::forward<F>(f)(copy);
        set(std::move(copy));
    }

    // Subscribers receive each assigned value before it is stored.
    [[nodiscard]] Subscription subscribe(std::function<void(const T&)> fn) {
        return publisher_.subscribe(std::move(fn));
    }

    // Observers run after each assignment has been stored, with the value it replaced.
    [[nodiscard]] Subscription subscribeStored(std::function<void(const T& previous)> fn) {
        return stored_.subscribe(std::move(fn));
    }

    // The owner's limit: every later assignment stores what `limit` makes of the value assigned.
    void limitBy(std::function<T(T)> limit) { limit_ = std::move(limit); }

    // Assignments so far (main thread).
    std::uint64_t changeCount() const { return changeCount_; }

private:
    void store(T v) {
        if constexpr (kPublishedAtomic<T>)
            value_.store(v, std::memory_order_relaxed);
        else
            value_ = std::move(v);
        ++changeCount_;
    }

    ObservableObject& owner_;
    std::conditional_t<kPublishedAtomic<T>, std::atomic<T>, T> value_;
    Signal<T> publisher_;
    Signal<T> stored_;
    std::function<T(T)> limit_;
    std::uint64_t changeCount_ = 0;
};

}  // namespace bm
