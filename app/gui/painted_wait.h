// A blocking call that leaves the program's windows painted.
//
// Sign-in and sign-out wait for the account service for up to ten seconds,
// and taking the process list may as well. run_while_painted() runs such a
// call on a helper thread and waits for it in a local event loop on the GUI
// thread, so that the windows keep repainting; meanwhile every user input
// (keys, mouse, wheel, touch, shortcuts) and every close request of the
// program's windows is dropped, not queued, and the busy cursor shows. To
// the caller it is an ordinary synchronous call.
#pragma once

#include <functional>

namespace vantor::app::gui {

// Runs `work` as described above and returns when it is done, rethrowing on
// the GUI thread whatever `work` threw. `work` must not touch widgets. Call
// on the GUI thread only; calls do not nest.
void run_while_painted(const std::function<void()>& work);

}  // namespace vantor::app::gui
