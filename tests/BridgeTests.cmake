# Tests of the bridge, the host and the bundle reader.
