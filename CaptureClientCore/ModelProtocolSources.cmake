# Sources of capture_model outside model/: spool contract types, watermark
# tracker, voice evidence record. Paths relative to the repository top.
list(APPEND model_protocol_sources
)
