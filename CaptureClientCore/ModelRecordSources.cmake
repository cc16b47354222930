# Sources of capture_model outside model/: capture-capability value types,
# bridge bindings, scoped credential, platform cue records.
# Paths relative to the repository top.
list(APPEND model_record_sources
)
