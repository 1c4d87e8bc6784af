# The QOI benchmark's reference is the single-header codec from libqoi-dev (a header; nothing to link).
