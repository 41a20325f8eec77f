#pragma once
// Press-and-hold buttons: the action runs once at the press and, while the press lasts, again
// every 0.05 s after the first 0.4 s. Everything is driven by the frames that draw the control,
// so a control that is no longer drawn (its page left, its panel closed) stops repeating at once.

#include "engine/theme.h"

#include <functional>
#include <string>

namespace bm {

// The timing of one press, fed once per frame. Shared by RepeatButton (0.4 s before the repeats)
// and by the arrows that repeat from 0.05 s after the press (initial delay 0).
class RepeatClock {
public:
    static constexpr double buttonDelay = 0.4;
    static constexpr double repeatInterval = 0.05;

    explicit RepeatClock(double initialDelay = buttonDelay) : initialDelay_(initialDelay) {}

    // `held`: the control is held in this frame; `now`: seconds on any steady clock. Returns how
    // often the action runs now (0 or 1: ticks missed during a stalled frame are dropped, as a
    // delayed platform timer would).
    int update(bool held, double now);
    // A release without a frame (the control vanished): back to idle.
    void release() { pressed_ = false; }
    bool isPressed() const { return pressed_; }

    // For an ImGui item just submitted: feeds whether it is held now, counting a frame in which
    // the item was not drawn as a release. Returns the actions to run.
    int updateItem();

private:
    double initialDelay_;
    int lastFrame_ = -2;
    bool pressed_ = false;
    double pressTime_ = 0;
    long repeatsDone_ = 0;
};

class RepeatButton {
public:
    RepeatButton(std::string label, ThemeColor color, std::function<void()> action);

    // Draws the button at the ImGui cursor, `width` points wide and 28 points high, and runs the
    // action as the press demands. A frame skipped since the last draw counts as a release.
    void draw(double width);
    bool isPressed() const { return clock_.isPressed(); }

    static constexpr double height = 28;

private:
    std::string label_;
    ThemeColor color_;
    std::function<void()> action_;
    RepeatClock clock_;
};

}  // namespace bm
