# Tests of the mixer and the delivery policies.
