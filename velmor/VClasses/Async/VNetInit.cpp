/*
 * Answers both start requests with success and keeps no state.
 */
#include "Async/VNetInit.h"

bool VWinsockInit() { return true; }

bool VNetInit() { return true; }
