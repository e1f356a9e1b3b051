# kaf service module
