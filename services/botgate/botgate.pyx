# botgate service module
