#pragma once
// The source panel's model worked by row label, as its view does on a tap, an Enter or a switch:
// a fixture derives from SourceRowSteps and names its model.

#include "ui/source/source_panel_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bm {

// A row's kind as the tests write it ("kind:label").
inline const char* kindName(SrcRowKind k) {
    switch (k) {
        case SrcRowKind::section: return "section";
        case SrcRowKind::source: return "source";
        case SrcRowKind::divider: return "divider";
        case SrcRowKind::info: return "info";
        case SrcRowKind::cycle: return "cycle";
        case SrcRowKind::editable: return "editable";
        case SrcRowKind::toggle: return "toggle";
        case SrcRowKind::button: return "button";
        case SrcRowKind::find: return "find";
        case SrcRowKind::deviceRow: return "device";
        case SrcRowKind::emptyText: return "empty";
        case SrcRowKind::errorLine: return "error";
        case SrcRowKind::countLine: return "count";
        case SrcRowKind::note: return "note";
        case SrcRowKind::positionBar: return "bar";
        case SrcRowKind::password: return "password";
        case SrcRowKind::squelch: return "squelch";
    }
    return "?";
}

// The rows after the source list's divider, as "kind:label".
inline std::vector<std::string> subPanelOf(const std::vector<SrcRow>& rows) {
    std::vector<std::string> out;
    bool after = false;
    for (const auto& r : rows) {
        if (r.kind == SrcRowKind::divider && !after) {
            after = true;
            continue;
        }
        if (after) out.push_back(std::string(kindName(r.kind)) + ":" + r.label);
    }
    return out;
}

class SourceRowSteps {
protected:
    virtual ~SourceRowSteps() = default;
    virtual SourcePanelModel& rowModel() = 0;

    // The first row with this label outside the source list; null when there is none. It stays
    // valid until the next look-up (the model makes its rows anew on each call).
    const SrcRow* find(const std::string& label) {
        kept_ = rowModel().rows();
        for (const auto& r : kept_)
            if (r.label == label && r.kind != SrcRowKind::source) return &r;
        return nullptr;
    }
    std::string value(const std::string& label) {
        const auto* r = find(label);
        return r ? r->value : "<absent>";
    }
    void tap(const std::string& label) {
        const auto* r = find(label);
        ASSERT_TRUE(r) << label;
        ASSERT_TRUE(r->action) << label;
        auto act = r->action;
        act();
    }
    // Enter on an editable row (or the password row) with `text` typed.
    void commit(const std::string& label, const std::string& text) {
        const auto* r = find(label);
        ASSERT_TRUE(r && (r->commit || r->commitSecret)) << label;
        if (r->commitSecret) {
            auto c = r->commitSecret;
            c(SecretBuffer(text));
            return;
        }
        auto c = r->commit;
        c(text);
    }
    void toggle(const std::string& label) {
        const auto* r = find(label);
        ASSERT_TRUE(r && r->setOn) << label;
        auto set = r->setOn;
        set(!r->on);
    }

private:
    std::vector<SrcRow> kept_;
};

}  // namespace bm
