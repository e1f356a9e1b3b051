# infer service module
