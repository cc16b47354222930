# The gateway transport (target capture_transport); created by its owner.
