#pragma once

// The headers in network/internal/ are the network layer's own. The program and the other layers
// see it only through the headers in network/, so that what they rely on stays small; the
// layer's own white-box tests define this too.
#ifndef VORNEL_NETWORK_INTERNALS
#error "network/internal/ belongs to the network layer: include network/TServerSocket.h instead"
#endif
