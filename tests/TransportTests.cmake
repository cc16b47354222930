# Tests of the transport and the loopback peer.
