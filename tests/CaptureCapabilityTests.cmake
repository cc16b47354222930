# Tests of the capture capability and the bounded native-call layer.
