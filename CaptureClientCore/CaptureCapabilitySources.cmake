# The capture capability and the bounded native-call layer beside the sources.
