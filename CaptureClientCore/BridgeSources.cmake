# The bridge and its messages: list its sources (paths relative to the repository top).
set(bridge_sources)

