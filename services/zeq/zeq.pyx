# zeq service module
