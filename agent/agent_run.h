// The agent's run in console mode: start-up hook, main loop and shutdown.
#ifndef AGENT_AGENT_RUN_H
#define AGENT_AGENT_RUN_H

// Start-up hook; does nothing. 0.
int initAgent();
// Registers the loader, writes the start banner and runs the framework's
// main loop until it returns. What the loop returns: 0, or nonzero when the
// framework could not do its work (no thread, no request script).
int startAgent();
// Shuts the framework down. 0.
int stopAgent();

#endif  // AGENT_AGENT_RUN_H
