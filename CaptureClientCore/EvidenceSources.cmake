# The evidence pipeline (target capture_evidence); created by its owner.
