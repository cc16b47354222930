# Tests of the evidence pipeline.
