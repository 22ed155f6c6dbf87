// What a window offers the top panel's language switch: its fixed texts in
// the language just set. The window re-labels the widgets that its own
// language rows mark for a switch; texts that its data manager writes on
// every update follow the language by themselves. GUI thread.
#pragma once

class LanguageRelabel {
public:
    virtual ~LanguageRelabel() = default;

    // Gives the window's fixed texts their texts in the current language. A
    // widget whose failure the window can pass over is logged and the next
    // one follows; any other failure is thrown and ends the switch's
    // re-labelling of this window and of those after it.
    virtual void relabel_after_language_switch() = 0;
};
