# lumo-sensors tests
