# The delivery policies beside the spool (target capture_delivery_policy).
# Paths relative to the repository top.
set(delivery_policy_sources)
