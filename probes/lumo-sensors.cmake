# lumo-sensors target
