# Filled in by the build-information, bundle and signing helpers.
