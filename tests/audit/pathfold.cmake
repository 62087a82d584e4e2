# pathfold tests
