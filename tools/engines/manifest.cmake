# Writes the engines manifest of the build's engines folder from manifest.linux.json.in, with the
# SHA-256 of the trainer executable the folder carries, so that the manifest always names the
# bytes beside it. Run as a script (cmake -P) with TZ_MANIFEST_INPUT, TZ_MANIFEST_OUTPUT and
# TZ_TRAINER (the executable to digest). The output is rewritten only when its text changes.
file(SHA256 "${TZ_TRAINER}" TZ_TRAINER_SHA256)
configure_file("${TZ_MANIFEST_INPUT}" "${TZ_MANIFEST_OUTPUT}" @ONLY)
