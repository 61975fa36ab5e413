/*
 * Defines the root state-machine class's virtual destructor out of line.
 */
#include "Fsm/Fsm.h"

CFsmBase::~CFsmBase() = default;
